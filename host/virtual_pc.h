// The host's stand-in for the PC that the core drives: the OPL2's address and
// data latch at 388h/389h feeding a sink, PIT channel 0, the interrupt
// controller's end of interrupt, and the INT 08h vector with a stand-in BIOS
// handler that counts the time of day.
//
// Time is counted in PIT input clocks. One OPL2 output sample (72 clocks of
// its 3.579545 MHz input) is exactly 24 PIT input clocks, so the chip's
// samples and the timer interrupts share one deterministic timeline.
//
// Every port access takes one PIT input clock (838 ns, an ISA bus I/O cycle),
// so a register write with its status-read delays takes 30 clocks, a little
// over one chip sample, as on a real card. That is what lets the chip see a
// key off followed by a key on within one tick.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/types.h"

namespace velda {
struct Player;
}

namespace velda::host {

// One register write as it reached the chip's data port.
struct OplEvent {
  uint64_t pit_time;  // PIT input clocks since power on
  uint32_t tick;      // player ticks run so far (0 before the first)
  uint8_t reg;
  uint8_t value;
};

class OplSink {
 public:
  virtual ~OplSink() = default;
  virtual void opl_write(const OplEvent& event) = 0;
  // What a read of the status port returns.
  virtual uint8_t opl_status() { return 0; }
};

struct PortAccess {
  bool out;
  uint16_t port;
  uint8_t value;
};

class VirtualPc final {
 public:
  static constexpr uint32_t kPitClocksPerSample = 24;
  static constexpr uint32_t kPitClocksPerPortAccess = 1;
  static constexpr uint32_t kBiosDivisor = 65536;
  static constexpr FarPtr kBiosTimerHandler = {0xFEA5, 0xF000};
  static constexpr FarPtr kPlayerIsr = {0x0200, 0x1234};
  static constexpr u16 kOplAddressPort = 0x388;
  static constexpr u16 kOplDataPort = 0x389;

  VirtualPc() = default;
  VirtualPc(const VirtualPc&) = delete;
  VirtualPc& operator=(const VirtualPc&) = delete;

  // Everything about the machine that moves as it runs, apart from what it
  // is wired to (player, guard, sink, trace, observer): a copy taken and put
  // back brings it to the same point of its timeline.
  struct State {
    u8 opl_address = 0;
    bool interrupts_enabled = true;
    FarPtr vector = kBiosTimerHandler;

    uint64_t now = 0;
    uint32_t divisor = kBiosDivisor;
    uint64_t next_irq = kBiosDivisor;
    uint64_t irq_due = 0;  // the time the last interrupt fell due
    bool pit_low_next = true;
    u8 pit_low = 0;
    bool irq_pending = false;
    bool in_service = false;

    uint32_t ticks = 0;
    uint32_t bios_ticks = 0;
    uint32_t eois = 0;
  };
  const State& state() const { return s_; }
  void restore(const State& state) { s_ = state; }

  // The player whose timer_isr is reached through kPlayerIsr.
  void attach_player(Player* player) { player_ = player; }
  void set_sink(OplSink* sink) { sink_ = sink; }
  // Records every port access while set (tests).
  void set_port_trace(std::vector<PortAccess>* trace) { trace_ = trace; }

  // A PC shared between threads (the live player's) routes the core's port
  // accesses and interrupt brackets through a guard, which makes them with
  // the direct_ operations below under its own lock.
  class Guard {
   public:
    virtual void port_out(u16 port, u8 value) = 0;
    virtual u8 port_in(u16 port) = 0;
    virtual void interrupts_off() = 0;
    virtual void interrupts_on() = 0;

   protected:
    ~Guard() = default;
  };
  void set_guard(Guard* guard) { guard_ = guard; }

  // The machine the core runs on (core/machine.h).
  void port_out(u16 port, u8 value) {
    if (guard_)
      guard_->port_out(port, value);
    else
      direct_port_out(port, value);
  }
  u8 port_in(u16 port) { return guard_ ? guard_->port_in(port) : direct_port_in(port); }
  void interrupts_off() {
    if (guard_)
      guard_->interrupts_off();
    else
      direct_interrupts_off();
  }
  void interrupts_on() {
    if (guard_)
      guard_->interrupts_on();
    else
      direct_interrupts_on();
  }
  FarPtr timer_vector() { return s_.vector; }
  void set_timer_vector(FarPtr handler) { s_.vector = handler; }
  FarPtr timer_isr_address() { return kPlayerIsr; }
  void hand_on(FarPtr handler) { dispatch(handler); }

  // The same without the guard. The OPL2's ports, the accesses of every
  // register write, take the short way unless a trace is recording.
  void direct_port_out(u16 port, u8 value) {
    if (trace_ || (port != kOplAddressPort && port != kOplDataPort)) {
      other_port_out(port, value);
      return;
    }
    s_.now += kPitClocksPerPortAccess;
    if (port == kOplAddressPort)
      s_.opl_address = value;
    else if (sink_)
      sink_->opl_write({s_.now, s_.ticks, s_.opl_address, value});
  }
  u8 direct_port_in(u16 port) {
    if (trace_ || port != kOplAddressPort) return other_port_in(port);
    s_.now += kPitClocksPerPortAccess;
    return sink_ ? sink_->opl_status() : 0x00;
  }
  void direct_interrupts_off() { s_.interrupts_enabled = false; }
  void direct_interrupts_on() { s_.interrupts_enabled = true; }

  // Clock.
  uint64_t now() const { return s_.now; }
  uint64_t next_irq() const { return s_.next_irq; }
  // The time the last timer interrupt set pending fell due (while one is
  // being delivered, its own).
  uint64_t irq_due() const { return s_.irq_due; }
  // Runs time forward to `time`, delivering every timer interrupt due by
  // then. An interrupt that falls while interrupts are off, or before the
  // previous one has had its end of interrupt, stays pending (one at most,
  // as in the 8259) and is delivered at the next run_until.
  void run_until(uint64_t time);
  // Runs time forward to the next timer interrupt and delivers it.
  void run_to_next_irq() { run_until(s_.next_irq); }
  // Called after each timer interrupt has been delivered.
  void set_irq_observer(std::function<void()> observer) { irq_observer_ = std::move(observer); }

  // What happened so far.
  uint32_t ticks() const { return s_.ticks; }            // deliveries to the player
  uint32_t bios_ticks() const { return s_.bios_ticks; }  // the BIOS time of day
  uint32_t end_of_interrupts() const { return s_.eois; }
  uint32_t pit_divisor() const { return s_.divisor; }
  bool interrupts_enabled() const { return s_.interrupts_enabled; }

 private:
  void other_port_out(u16 port, u8 value);
  u8 other_port_in(u16 port);
  void deliver_irq();
  void dispatch(FarPtr handler);

  Player* player_ = nullptr;
  Guard* guard_ = nullptr;
  OplSink* sink_ = nullptr;
  std::vector<PortAccess>* trace_ = nullptr;
  std::function<void()> irq_observer_;

  State s_;
};

}  // namespace velda::host

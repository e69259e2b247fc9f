#include "host/virtual_pc.h"

#include "core/player.h"

namespace velda::host {

namespace {
constexpr u16 kPitCounter0 = 0x40;
constexpr u16 kPitCommand = 0x43;
constexpr u16 kPic = 0x20;
constexpr u8 kEndOfInterrupt = 0x20;
}  // namespace

// Every port but the OPL2's, and every port while a trace records.
void VirtualPc::other_port_out(u16 port, u8 value) {
  if (trace_) trace_->push_back({true, port, value});
  s_.now += kPitClocksPerPortAccess;
  switch (port) {
    case kOplAddressPort:
      s_.opl_address = value;
      break;
    case kOplDataPort:
      if (sink_) sink_->opl_write({s_.now, s_.ticks, s_.opl_address, value});
      break;
    case kPitCommand:
      // Counter 0, low byte then high byte: the next two writes to 40h.
      if ((value & 0xC0) == 0x00) s_.pit_low_next = true;
      break;
    case kPitCounter0:
      if (s_.pit_low_next) {
        s_.pit_low = value;
        s_.pit_low_next = false;
      } else {
        uint32_t count = static_cast<uint32_t>(s_.pit_low) | (static_cast<uint32_t>(value) << 8);
        s_.divisor = count == 0 ? kBiosDivisor : count;
        s_.next_irq = s_.now + s_.divisor;  // the new count starts at once
        s_.pit_low_next = true;
      }
      break;
    case kPic:
      if (value == kEndOfInterrupt) {
        s_.in_service = false;
        ++s_.eois;
      }
      break;
    default:
      break;
  }
}

u8 VirtualPc::other_port_in(u16 port) {
  u8 value = 0xFF;
  if (port == kOplAddressPort) value = sink_ ? sink_->opl_status() : 0x00;
  if (trace_) trace_->push_back({false, port, value});
  s_.now += kPitClocksPerPortAccess;
  return value;
}

void VirtualPc::run_until(uint64_t time) {
  for (;;) {
    if (s_.irq_pending && s_.interrupts_enabled && !s_.in_service) deliver_irq();
    if (s_.next_irq > time) break;
    // A handler or a foreground operation that ran long may have taken the
    // clock past the interrupt's time: it is taken as late as that.
    if (s_.now < s_.next_irq) s_.now = s_.next_irq;
    s_.irq_due = s_.next_irq;
    s_.next_irq += s_.divisor;
    s_.irq_pending = true;
  }
  if (s_.now < time) s_.now = time;
}

void VirtualPc::deliver_irq() {
  s_.irq_pending = false;
  s_.in_service = true;
  // The processor clears IF on entry; the handler's IRET restores it.
  bool enabled = s_.interrupts_enabled;
  s_.interrupts_enabled = false;
  dispatch(s_.vector);
  s_.interrupts_enabled = enabled;
  if (irq_observer_) irq_observer_();
}

void VirtualPc::dispatch(FarPtr handler) {
  if (handler == kPlayerIsr && player_) {
    ++s_.ticks;
    player_->timer_isr();
  } else if (handler == kBiosTimerHandler) {
    ++s_.bios_ticks;
    direct_port_out(kPic, kEndOfInterrupt);
  } else {
    // Nothing is installed there: acknowledge so the machine keeps running.
    direct_port_out(kPic, kEndOfInterrupt);
  }
}

}  // namespace velda::host

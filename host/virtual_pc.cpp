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
  now_ += kPitClocksPerPortAccess;
  switch (port) {
    case kOplAddressPort:
      opl_address_ = value;
      break;
    case kOplDataPort:
      if (sink_) sink_->opl_write({now_, ticks_, opl_address_, value});
      break;
    case kPitCommand:
      // Counter 0, low byte then high byte: the next two writes to 40h.
      if ((value & 0xC0) == 0x00) pit_low_next_ = true;
      break;
    case kPitCounter0:
      if (pit_low_next_) {
        pit_low_ = value;
        pit_low_next_ = false;
      } else {
        uint32_t count = static_cast<uint32_t>(pit_low_) | (static_cast<uint32_t>(value) << 8);
        divisor_ = count == 0 ? kBiosDivisor : count;
        next_irq_ = now_ + divisor_;  // the new count starts at once
        pit_low_next_ = true;
      }
      break;
    case kPic:
      if (value == kEndOfInterrupt) {
        in_service_ = false;
        ++eois_;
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
  now_ += kPitClocksPerPortAccess;
  return value;
}

void VirtualPc::run_until(uint64_t time) {
  for (;;) {
    if (irq_pending_ && interrupts_enabled_ && !in_service_) deliver_irq();
    if (next_irq_ > time) break;
    // A handler or a foreground operation that ran long may have taken the
    // clock past the interrupt's time: it is taken as late as that.
    if (now_ < next_irq_) now_ = next_irq_;
    next_irq_ += divisor_;
    irq_pending_ = true;
  }
  if (now_ < time) now_ = time;
}

void VirtualPc::deliver_irq() {
  irq_pending_ = false;
  in_service_ = true;
  // The processor clears IF on entry; the handler's IRET restores it.
  bool enabled = interrupts_enabled_;
  interrupts_enabled_ = false;
  dispatch(vector_);
  interrupts_enabled_ = enabled;
  if (irq_observer_) irq_observer_();
}

void VirtualPc::dispatch(FarPtr handler) {
  if (handler == kPlayerIsr && player_) {
    ++ticks_;
    player_->timer_isr();
  } else if (handler == kBiosTimerHandler) {
    ++bios_ticks_;
    direct_port_out(kPic, kEndOfInterrupt);
  } else {
    // Nothing is installed there: acknowledge so the machine keeps running.
    direct_port_out(kPic, kEndOfInterrupt);
  }
}

}  // namespace velda::host

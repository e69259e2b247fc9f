// The machine of VREGLOG.EXE: OPL2 register writes are recorded (vreglog.cpp)
// instead of reaching the ports; the timer is never installed for real, and
// nothing else reaches the PC.
#pragma once

#include "core/types.h"

namespace velda::dos {

// Records one register write, as it reached the data port.
void record_opl_write(u8 reg, u8 value);

class RecordingMachine final {
 public:
  void port_out(u16 port, u8 value) {
    if (port == opl_address_port) address_ = value;
    if (port == opl_data_port) record_opl_write(address_, value);
  }
  u8 port_in(u16) { return 0; }
  void interrupts_off() {}
  void interrupts_on() {}
  FarPtr timer_vector() { return vector_; }
  void set_timer_vector(FarPtr handler) { vector_ = handler; }
  FarPtr timer_isr_address() { return FarPtr{0x0100, 0x1000}; }
  void hand_on(FarPtr) {}

 private:
  static const u16 opl_address_port = 0x388;
  static const u16 opl_data_port = 0x389;
  u8 address_ = 0;
  FarPtr vector_ = {0xFEA5, 0xF000};
};

}  // namespace velda::dos

namespace velda {
typedef dos::RecordingMachine Machine;
}

// The PC behind the core's seam in VELDA.EXE: the ports themselves (`in` and
// `out`, inlined where the core makes its accesses), CLI/STI, the INT 08h
// vector in the interrupt vector table, and the assembly entry point that
// delivers INT 08h to Player::timer_isr.
#pragma once

#include "dos/dos_calls.h"
#include "dos/isr.h"

namespace velda::dos {

class PcMachine final {
 public:
  void port_out(u16 port, u8 value) { out_byte(port, value); }
  u8 port_in(u16 port) { return in_byte(port); }
  void interrupts_off() { disable_interrupts(); }
  void interrupts_on() { enable_interrupts(); }

  FarPtr timer_vector() {
    FarPtr v = {peek_word(vector_table, int08_offset), peek_word(vector_table, int08_segment)};
    return v;
  }
  void set_timer_vector(FarPtr handler) {
    poke_word(vector_table, int08_offset, handler.offset);
    poke_word(vector_table, int08_segment, handler.segment);
  }
  FarPtr timer_isr_address() {
    FarPtr v = {static_cast<u16>(reinterpret_cast<u32>(&dos_timer_stub)), code_segment()};
    return v;
  }
  // The entry point makes the jump once the registers are restored.
  void hand_on(FarPtr handler) {
    dos_hand_on_target = handler;
    dos_hand_on_pending = 1;
  }

 private:
  static const u16 vector_table = 0x0000;
  static const u16 int08_offset = 0x0020;
  static const u16 int08_segment = 0x0022;
};

}  // namespace velda::dos

namespace velda {
typedef dos::PcMachine Machine;
}

/*
 * Carries the core's port, interrupt-flag and INT 08h vector accesses to the PC, and passes each
 * timer tick to the attached player. A hand_on call made during a tick only leaves a target and a
 * flag for the entry point to act on.
 */
#include "dos/machine.h"

#include "dos/dos_calls.h"

extern "C" {
volatile velda::u8 dos_hand_on_pending = 0;
velda::FarPtr dos_hand_on_target = {0, 0};
volatile velda::u16 dos_block_segment = 0;
volatile velda::u8 dos_break_requested = 0;
}

namespace velda::dos {

namespace {
Player* timer_player = nullptr;
const u16 vector_table = 0x0000;
// Vectors take four bytes, offset word first: 8 * 4 = 20h.
const u16 int08_offset = 0x0020;
const u16 int08_segment = 0x0022;
}  // namespace

void attach_timer_player(Player* player) { timer_player = player; }

void PcMachine::port_out(u16 port, u8 value) { out_byte(port, value); }
u8 PcMachine::port_in(u16 port) { return in_byte(port); }
void PcMachine::interrupts_off() { disable_interrupts(); }
void PcMachine::interrupts_on() { enable_interrupts(); }

FarPtr PcMachine::timer_vector() {
  FarPtr v = {peek_word(vector_table, int08_offset), peek_word(vector_table, int08_segment)};
  return v;
}

void PcMachine::set_timer_vector(FarPtr handler) {
  // Two separate writes: an INT 08h between them would jump through a mixed address, so call this
  // with interrupts off.
  poke_word(vector_table, int08_offset, handler.offset);
  poke_word(vector_table, int08_segment, handler.segment);
}

FarPtr PcMachine::timer_isr_address() {
  FarPtr v = {static_cast<u16>(reinterpret_cast<u32>(&dos_timer_stub)), code_segment()};
  return v;
}

// The entry point does the jump once the registers are restored.
void PcMachine::hand_on(FarPtr handler) {
  dos_hand_on_target = handler;
  dos_hand_on_pending = 1;
}

}  // namespace velda::dos

extern "C" void dos_timer_tick() {
  // Cleared before timer_isr runs, since clearing afterwards would drop a request made in this
  // tick.
  dos_hand_on_pending = 0;
  if (velda::dos::timer_player) velda::dos::timer_player->timer_isr();
}

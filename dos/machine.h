// The PC behind the core's seam: real port I/O, CLI/STI, the INT 08h vector
// in the interrupt vector table and the assembly entry point that delivers
// INT 08h to Player::timer_isr.
#pragma once

#include "core/player.h"

namespace velda::dos {

class PcMachine final : public Machine {
 public:
  void port_out(u16 port, u8 value) override;
  u8 port_in(u16 port) override;
  void interrupts_off() override;
  void interrupts_on() override;
  FarPtr timer_vector() override;
  void set_timer_vector(FarPtr handler) override;
  FarPtr timer_isr_address() override;
  void hand_on(FarPtr handler) override;
};

// The player that the INT 08h entry point runs.
void attach_timer_player(Player* player);

}  // namespace velda::dos

// Shared with the assembly entry points (crt0.S).
extern "C" {
extern volatile velda::u8 dos_hand_on_pending;
extern velda::FarPtr dos_hand_on_target;
extern volatile velda::u16 dos_block_segment;
extern volatile velda::u8 dos_break_requested;
void dos_timer_stub();
void dos_break_stub();
void dos_timer_tick();
}

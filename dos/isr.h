// The interrupt entry points (isr.S) and what they share with the C++ side.
#pragma once

#include "core/types.h"

namespace velda {
struct Player;
}

namespace velda::dos {

// The player that the INT 08h entry point runs.
void attach_timer_player(Player* player);

}  // namespace velda::dos

extern "C" {
// Set by the tick when the interrupt is to be handed on to the target.
extern volatile velda::u8 dos_hand_on_pending;
extern velda::FarPtr dos_hand_on_target;
// FS during a tick: the module block.
extern volatile velda::u16 dos_block_segment;
extern volatile velda::u8 dos_break_requested;
void dos_timer_stub();
void dos_break_stub();
void dos_timer_tick();
}

// The C++ side of the INT 08h entry point (isr.S): the tick it runs.
#include "dos/isr.h"

#include "core/player.h"

extern "C" {
volatile velda::u8 dos_hand_on_pending = 0;
velda::FarPtr dos_hand_on_target = {0, 0};
volatile velda::u16 dos_block_segment = 0;
volatile velda::u8 dos_break_requested = 0;
}

namespace velda::dos {

namespace {
Player* timer_player = nullptr;
}  // namespace

void attach_timer_player(Player* player) { timer_player = player; }

}  // namespace velda::dos

extern "C" void dos_timer_tick() {
  dos_hand_on_pending = 0;
  if (velda::dos::timer_player) velda::dos::timer_player->timer_isr();
}

// The playback clock: the INT 08h handler runs one player_tick per interrupt.
// In normal mode the PIT is set to 50 Hz and the handler found before us (the
// BIOS's, which keeps the time of day) still runs at its own 18.2 Hz, by
// counting PIT input clocks; in slow mode the PIT keeps the BIOS rate and
// every interrupt is handed on.
#include "core/player.h"

namespace velda {

static const u32 pit_input_clock = 1193180;  // Hz
static const u16 pit_command_port = 0x43;
static const u16 pit_counter0_port = 0x40;
static const u8 pit_counter0_square_wave = 0x36;  // counter 0, lo/hi, mode 3, binary
static const u16 pic_port = 0x20;
static const u8 end_of_interrupt = 0x20;
static const u16 normal_rate = 50;
static const u32 flags_offset = 17;
static const u8 flag_slow_timer = 0x40;

LoadResult Player::player_start(image_ptr image, u32 size) {
  LoadResult result = module_load(image, size);
  if (result == load_accepted) timer_install();
  return result;
}

void Player::player_stop() {
  timer_remove();
  opl_reset();
}

void Player::timer_install() {
  machine->interrupts_off();
  saved_timer_vector = machine->timer_vector();
  machine->set_timer_vector(machine->timer_isr_address());
  timer_slow = 1;
  if (!(image_byte(flags_offset) & flag_slow_timer)) {
    timer_set_rate(normal_rate);
    timer_slow = 0;
  }
  machine->interrupts_on();
}

void Player::timer_remove() {
  machine->interrupts_off();
  machine->set_timer_vector(saved_timer_vector);
  timer_reset_rate();
  machine->interrupts_on();
}

void Player::timer_set_rate(u16 rate) {
  u16 divisor = static_cast<u16>(pit_input_clock / rate);
  machine->port_out(pit_command_port, pit_counter0_square_wave);
  machine->port_out(pit_counter0_port, static_cast<u8>(divisor));
  machine->port_out(pit_counter0_port, static_cast<u8>(divisor >> 8));
  tick_increment = divisor;
  tick_accumulator = 0;
}

// Divisor 0 stands for 65536, the BIOS rate.
void Player::timer_reset_rate() {
  machine->port_out(pit_command_port, pit_counter0_square_wave);
  machine->port_out(pit_counter0_port, 0x00);
  machine->port_out(pit_counter0_port, 0x00);
}

void Player::timer_isr() {
  player_tick();
  if (timer_slow) {
    machine->hand_on(saved_timer_vector);
    return;
  }
  u32 sum = static_cast<u32>(tick_accumulator) + tick_increment;
  tick_accumulator = static_cast<u16>(sum);
  if (sum > 0xFFFF)
    machine->hand_on(saved_timer_vector);
  else
    machine->port_out(pic_port, end_of_interrupt);
}

}  // namespace velda

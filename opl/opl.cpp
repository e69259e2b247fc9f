// OPL2 register access: the one routine that writes a register, the reset
// values of all operator and channel registers, and the chip initialisation.
#include "core/player.h"

namespace velda {

const u8 operator_offset_table[channel_count] = {
    0x20, 0x21, 0x22, 0x28, 0x29, 0x2A, 0x30, 0x31, 0x32,
};

// Status reads after the address and after the data byte. They are the only
// delay between writes; the bytes read are never looked at.
static const u8 address_delay_reads = 6;
static const u8 data_delay_reads = 22;

// `count` status reads written out one after the other, with no loop around
// them: on the PC each is a single `in` instruction, so a register write
// costs little more than its 30 bus cycles.
template <u8 count>
static inline void status_reads(Machine& machine, u16 port) {
  machine.port_in(port);
  if constexpr (count > 1) status_reads<count - 1>(machine, port);
}

void Player::opl_write(u8 reg, u8 value) {
  const u16 address_port = opl_port;
  const u16 data_port = static_cast<u16>(opl_port + 1);
  machine->port_out(address_port, reg);
  status_reads<address_delay_reads>(*machine, address_port);
  machine->port_out(data_port, value);
  status_reads<data_delay_reads>(*machine, address_port);
}

// Every operator and channel register from 20h to F5h, in ascending order:
// all 00h but the levels 43h..54h, which get 3Fh. That silences the carriers
// of channels 0..7 (and the modulators of 3..8) and keys every channel off.
void Player::opl_reset() {
  for (u16 reg = 0x20; reg <= 0xF5; ++reg) {
    u8 value = (reg >= 0x43 && reg <= 0x54) ? 0x3F : 0x00;
    opl_write(static_cast<u8>(reg), value);
  }
}

// The reset, then waveform select enabled, composite sine mode off with note
// select 0, and rhythm mode off.
void Player::opl_init() {
  opl_reset();
  opl_write(0x01, 0x20);
  opl_write(0x08, 0x00);
  opl_write(0xBD, 0x00);
}

}  // namespace velda

// Channel voice state: instruments programmed from the module image, channel
// levels scaled by the master volume, and the master volume itself.
#include "core/player.h"

namespace velda {

// Record byte -> register, in the order the writes are made. The register is
// the group plus the modulator's offset (carrier = +3), or C0h + channel.
struct InstrumentWrite {
  u8 group;
  u8 carrier;  // 1: the carrier's register, 0: the modulator's
  u8 byte;
};

static const InstrumentWrite instrument_writes[11] = {
    {0x20, 0, 1}, {0x20, 1, 0}, {0x40, 0, 3}, {0x40, 1, 2},
    {0x60, 0, 5}, {0x60, 1, 4}, {0x80, 0, 7}, {0x80, 1, 6},
    {0xE0, 0, 10}, {0xE0, 1, 9}, {0xC0, 0, 8},
};

static const u8 feedback_connection_byte = 8;
static const u8 carrier_level_byte = 2;

void Player::instrument_load(u8 channel, u8 instrument) {
  if (instrument < 1 || instrument > instrument_count) return;
  position record = instrument_table[instrument - 1];
  if (record == none) return;

  // The record is read whole before the writes, so that the image is not
  // looked up again after each one.
  u8 bytes[11];
  for (u8 i = 0; i < 11; ++i) bytes[i] = image_byte(record + i);
  chan_level[channel] = bytes[carrier_level_byte];
  u8 modulator = static_cast<u8>(operator_offset_table[channel] - 0x20);
  for (u8 i = 0; i < 11; ++i) {
    const InstrumentWrite& w = instrument_writes[i];
    u8 reg = (w.byte == feedback_connection_byte)
                 ? static_cast<u8>(0xC0 + channel)
                 : static_cast<u8>(w.group + modulator + (w.carrier ? 3 : 0));
    opl_write(reg, bytes[w.byte]);
  }
}

void Player::channel_set_volume(u8 channel, u8 volume) {
  u16 product = static_cast<u16>(master_volume * volume);
  u16 level = product >> 6;
  if (level >= 64) level = 63;
  u8 value = static_cast<u8>((chan_level[channel] & 0xC0) | (63 - level));
  chan_level[channel] = value;
  opl_write(static_cast<u8>(operator_offset_table[channel] + 0x23), value);
}

// Scales the level as last written: below a master volume of 64 every call
// lowers it once more.
void Player::channel_reapply_volume(u8 channel) {
  u8 volume = static_cast<u8>(63 - (chan_level[channel] & 0x3F));
  channel_set_volume(channel, volume);
}

void Player::all_reapply_volume() {
  for (u8 channel = channel_count; channel-- > 0;) channel_reapply_volume(channel);
}

void Player::player_set_volume(u8 volume) {
  machine->interrupts_off();
  if (volume <= 64) {
    master_volume = volume;
    all_reapply_volume();
  }
  machine->interrupts_on();
}

}  // namespace velda

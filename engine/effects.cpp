// Continuous effects, advanced once per tick on every channel, and the linear
// pitch scale through which every pitch change goes:
//   linear pitch = block x 344 + F-number - 342   (unsigned 16-bit, wrapping)
// Each block spans 344 steps: F-numbers 342..685.
#include "core/player.h"

namespace velda {

static const u16 steps_per_block = 344;
static const u16 fnum_base = 342;

u16 Player::pitch_get(u8 channel) const {
  u16 fnum = static_cast<u16>(((chan_key_block[channel] & 0x03) << 8) | chan_fnum_lo[channel]);
  u16 block = (chan_key_block[channel] >> 2) & 0x07;
  return static_cast<u16>(block * steps_per_block + fnum - fnum_base);
}

// Not clamped: past block 7 the quotient's high bits land on the key-on bit
// and bits 6-7, OR-ed with what the shadow holds there.
void Player::pitch_set(u8 channel, u16 pitch) {
  u16 q = pitch / steps_per_block;
  u16 fnum = static_cast<u16>(pitch % steps_per_block + fnum_base);
  u8 value = static_cast<u8>((chan_key_block[channel] & 0xE0) | ((q * 4) & 0xFF) | (fnum >> 8));
  chan_key_block[channel] = value;
  opl_write(static_cast<u8>(0xB0 + channel), value);
  chan_fnum_lo[channel] = static_cast<u8>(fnum);
  opl_write(static_cast<u8>(0xA0 + channel), static_cast<u8>(fnum));
}

void Player::effects_tick() {
  for (u8 ch = 0; ch < channel_count; ++ch) {
    if (pitch_slide[ch] != 0)
      pitch_set(ch, static_cast<u16>(pitch_get(ch) + pitch_slide[ch]));

    if (volume_slide[ch] != 0) {
      // The volume is read back from the level as last written, so a master
      // volume below 64 scales it again on every tick.
      s16 v = static_cast<s16>(63 - (chan_level[ch] & 0x3F));
      v = static_cast<s16>(v - volume_slide[ch]);
      if (v >= 64) v = 63;
      if (v < 0) v = 0;
      channel_set_volume(ch, static_cast<u8>(v));
    }

    if (porta_active[ch] != 0) {
      s8 s = static_cast<s8>(porta_speed[ch]);
      u16 p = pitch_get(ch);
      u16 t = porta_target(ch);
      if (p == t) {
        porta_active[ch] = 0;
      } else if (p > t) {
        p = static_cast<u16>(p - s);
        if (p <= t) {
          p = t;
          porta_active[ch] = 0;
        }
      } else {
        p = static_cast<u16>(p + s);
        if (p >= t) {
          p = t;
          porta_active[ch] = 0;
        }
      }
      pitch_set(ch, p);
    }
  }
}

}  // namespace velda

// Note entries: starting, releasing or sliding to a note, then the entry's
// effect through effect_table.
#include "core/player.h"

namespace velda {

const u16 note_fnum_table[12] = {
    0x16B, 0x181, 0x198, 0x1B0, 0x1CA, 0x1E5,  // C# D D# E F F#
    0x202, 0x220, 0x241, 0x263, 0x287, 0x2AE,  // G G# A A# B C
};

static const u8 key_on = 0x20;
static const u8 note_key_off = 15;
static const u8 effect_slide_to_note = 3;
static const u8 volume_slide_pivot = 50;

static bool note_has_fnum(u8 note_field) { return note_field >= 1 && note_field <= 12; }

// The linear pitch of a note: block x 344 + F-number - 342.
static u16 note_pitch(u8 block, u8 note_field) {
  return static_cast<u16>(block * 344 + note_fnum_table[note_field - 1] - 342);
}

// --- The effect table ---------------------------------------------------------
// Each handler gets the channel and the parameter and returns no_break or a
// pattern-break target line.

typedef u8 (*EffectHandler)(Player& p, u8 channel, u8 param);

static u8 effect_none(Player&, u8, u8) { return no_break; }

static u8 effect_pitch_up(Player& p, u8 channel, u8 param) {
  p.pitch_slide[channel] = static_cast<s8>(param);
  return no_break;
}

static u8 effect_pitch_down(Player& p, u8 channel, u8 param) {
  p.pitch_slide[channel] = static_cast<s8>(static_cast<u8>(0 - param));
  return no_break;
}

// Slide to note given without a note: go on toward the last target.
static u8 effect_slide_to_note_on(Player& p, u8 channel, u8 param) {
  if (param != 0) p.porta_speed[channel] = param;
  p.porta_active[channel] = 1;
  return no_break;
}

// Below 50 the volume falls by the parameter per tick; from 50 on it rises by
// the parameter - 50 (in 8-bit two's complement, so 179..255 wrap round).
static u8 effect_volume_slide(Player& p, u8 channel, u8 param) {
  p.volume_slide[channel] = param < volume_slide_pivot
                                ? static_cast<s8>(param)
                                : static_cast<s8>(static_cast<u8>(0 - (param - volume_slide_pivot)));
  return no_break;
}

static u8 effect_porta_volume_slide(Player& p, u8 channel, u8 param) {
  p.porta_active[channel] = 1;
  return effect_volume_slide(p, channel, param);
}

static u8 effect_set_volume(Player& p, u8 channel, u8 param) {
  p.channel_set_volume(channel, param);
  return no_break;
}

static u8 effect_pattern_break(Player&, u8, u8 param) {
  return param < 64 ? param : no_break;
}

static u8 effect_set_speed(Player& p, u8, u8 param) {
  p.speed = param;
  return no_break;
}

static const EffectHandler effect_table[16] = {
    effect_none,              // 0
    effect_pitch_up,          // 1
    effect_pitch_down,        // 2
    effect_slide_to_note_on,  // 3
    effect_none,              // 4
    effect_porta_volume_slide,  // 5
    effect_none,              // 6
    effect_none,              // 7
    effect_none,              // 8
    effect_none,              // 9
    effect_volume_slide,      // A
    effect_none,              // B
    effect_set_volume,        // C
    effect_pattern_break,     // D
    effect_none,              // E
    effect_set_speed,         // F
};

// --- note_entry ----------------------------------------------------------------

u8 Player::note_entry(u8 channel, u8 note, u8 inst_effect, u8 param) {
  u8 effect = inst_effect & 0x0F;
  if (note != 0) {
    u8 note_field = note & 0x0F;
    u8 block = (note >> 4) & 0x07;

    if (effect == effect_slide_to_note) {
      if (!note_has_fnum(note_field)) return no_break;
      u16 target = note_pitch(block, note_field);
      porta_target_lo[channel] = static_cast<u8>(target);
      porta_target_hi[channel] = static_cast<u8>(target >> 8);
      porta_active[channel] = 1;
      if (param != 0) porta_speed[channel] = param;
      return no_break;
    }

    chan_key_block[channel] &= static_cast<u8>(~key_on);
    opl_write(static_cast<u8>(0xB0 + channel), chan_key_block[channel]);

    u8 instrument = static_cast<u8>(((note & 0x80) >> 3) | (inst_effect >> 4));
    if (instrument != 0) instrument_load(channel, instrument);

    if (note_field != note_key_off) {
      channel_reapply_volume(channel);
      // Note fields 0, 13 and 14 have no F-number: the channel stays keyed off.
      if (note_has_fnum(note_field)) {
        u16 fnum = note_fnum_table[note_field - 1];
        u8 value = static_cast<u8>(key_on | (block << 2) | (fnum >> 8));
        chan_key_block[channel] = value;
        chan_fnum_lo[channel] = static_cast<u8>(fnum);
        opl_write(static_cast<u8>(0xA0 + channel), static_cast<u8>(fnum));
        opl_write(static_cast<u8>(0xB0 + channel), value);
      }
    }
  }
  return effect_table[effect](*this, channel, param);
}

}  // namespace velda

#include "chip/registers.h"

#include "chip/timers.h"

namespace velda::chip::detail {
namespace {

// The two operators of each channel, and the channel of each operator.
constexpr int8_t kChannelOfOperator[kOperators] = {0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5, 6, 7, 8, 6, 7, 8};

// Operators keyed by the five drum bits of BDh in rhythm mode.
constexpr int kBassDrumMod = 12, kBassDrumCar = 15;
constexpr int kHiHat = 13, kTomTom = 14, kSnareDrum = 16, kTopCymbal = 17;

// SL = 15 is the bottom of the range: 93 dB, not 45 dB.
constexpr uint8_t sustain_level(uint8_t sl) { return sl == 15 ? 31 : sl; }

void channel_update_derived(State& s, int c) {
  Channel& ch = s.ch[c];
  // Key scale level: the ROM value at block 8, less 6 dB per octave below it.
  int ksl = (kKslRom[ch.fnum >> 6] << 2) - ((8 - ch.block) << 5);
  ch.ksl_att = uint8_t(ksl < 0 ? 0 : ksl);
  // Key scale rate value: block and one F-number bit, bit 9 or (note select)
  // bit 8.
  ch.ksv = uint8_t((ch.block << 1) | ((ch.fnum >> (s.note_select ? 8 : 9)) & 1));
  operator_update_derived(s, modulator_of(c));
  operator_update_derived(s, carrier_of(c));
}

void set_key(Operator& o, KeySource src, bool on) {
  if (on) {
    o.key |= src;
  } else {
    o.key &= uint8_t(~src);
  }
}

void rhythm_update_keys(State& s) {
  const uint8_t d = s.rhythm ? s.drums : 0;
  set_key(s.op[kBassDrumMod], kKeyDrum, d & 0x10);
  set_key(s.op[kBassDrumCar], kKeyDrum, d & 0x10);
  set_key(s.op[kSnareDrum], kKeyDrum, d & 0x08);
  set_key(s.op[kTomTom], kKeyDrum, d & 0x04);
  set_key(s.op[kTopCymbal], kKeyDrum, d & 0x02);
  set_key(s.op[kHiHat], kKeyDrum, d & 0x01);
}

void operator_write(State& s, uint8_t group, int slot, uint8_t v) {
  Operator& o = s.op[slot];
  switch (group) {
    case 0x20:
      o.am = v & 0x80;
      o.vib = v & 0x40;
      o.sustained = v & 0x20;
      o.ksr = v & 0x10;
      o.mult = v & 0x0f;
      break;
    case 0x40:
      o.ksl = v >> 6;
      o.tl = v & 0x3f;
      break;
    case 0x60:
      o.ar = v >> 4;
      o.dr = v & 0x0f;
      break;
    case 0x80:
      o.sl = sustain_level(v >> 4);
      o.rr = v & 0x0f;
      break;
    case 0xe0:
      // Waveform writes are taken only while 01h bit 5 enables them; any
      // other time they are lost.
      if (s.wave_select) o.wave = v & 0x03;
      break;
  }
  operator_update_derived(s, slot);
}

void channel_write(State& s, uint8_t group, int c, uint8_t v) {
  Channel& ch = s.ch[c];
  switch (group) {
    case 0xa0:
      ch.fnum = uint16_t((ch.fnum & 0x300) | v);
      channel_update_derived(s, c);
      break;
    case 0xb0:
      ch.fnum = uint16_t((ch.fnum & 0xff) | ((v & 0x03) << 8));
      ch.block = (v >> 2) & 0x07;
      ch.key = v & 0x20;
      set_key(s.op[modulator_of(c)], kKeyChannel, ch.key);
      set_key(s.op[carrier_of(c)], kKeyChannel, ch.key);
      channel_update_derived(s, c);
      break;
    case 0xc0:
      ch.feedback = (v >> 1) & 0x07;
      ch.additive = v & 0x01;
      break;
  }
}

}  // namespace

int operator_for_offset(uint8_t offset) {
  if (offset >= 0x16 || (offset & 7) >= 6) return -1;
  return (offset >> 3) * 6 + (offset & 7);
}

void operator_update_derived(State& s, int slot) {
  Operator& o = s.op[slot];
  const Channel& ch = s.ch[kChannelOfOperator[slot]];
  o.base_att = uint16_t((o.tl << 2) + (ch.ksl_att >> kKslShift[o.ksl]));
  o.ks = o.ksr ? ch.ksv : uint8_t(ch.ksv >> 2);
}

void registers_write(State& s, uint8_t reg, uint8_t v) {
  const uint8_t group = reg & 0xe0;
  if (group == 0x20 || group == 0x40 || group == 0x60 || group == 0x80 || group == 0xe0) {
    const int slot = operator_for_offset(reg & 0x1f);
    if (slot >= 0) operator_write(s, group, slot, v);
    return;
  }
  if ((reg >= 0xa0 && reg <= 0xa8) || (reg >= 0xb0 && reg <= 0xb8) || (reg >= 0xc0 && reg <= 0xc8)) {
    channel_write(s, reg & 0xf0, reg & 0x0f, v);
    return;
  }
  switch (reg) {
    case 0x01:
      s.test = v & 0xdf;
      s.wave_select = v & 0x20;
      break;
    case 0x02:
    case 0x03:
    case 0x04:
      timers_write(s, reg, v);
      break;
    case 0x08:
      s.csm = v & 0x80;
      s.note_select = v & 0x40;
      for (int c = 0; c < kChannels; ++c) channel_update_derived(s, c);
      break;
    case 0xbd:
      s.deep_tremolo = v & 0x80;
      s.deep_vibrato = v & 0x40;
      s.rhythm = v & 0x20;
      s.drums = v & 0x1f;
      rhythm_update_keys(s);
      break;
    default:
      break;  // addresses nothing
  }
}

void registers_reset(State& s) {
  const uint32_t clock = s.clock;
  const uint8_t tremolo_pos = s.tremolo_pos;
  const uint32_t noise = s.noise;
  const Tables* tab = s.tab;
  s = State{};
  s.clock = clock;
  s.tremolo_pos = tremolo_pos;
  s.noise = noise;
  s.tab = tab;
  for (int c = 0; c < kChannels; ++c) channel_update_derived(s, c);
}

}  // namespace velda::chip::detail

// The blocks of one operator slot, as the die has them: low-frequency
// counters, envelope counter, envelope generator, phase generator, the
// operator's table stage, feedback, the rhythm phase mix and the noise
// generator. The frame (frame.cpp) strings them together slot by slot; the
// fast paths use the same functions, so the die's quirks live here once.
#pragma once

#include <cstdint>

#include "chip/opl2_state.h"
#include "chip/tables.h"

namespace velda::chip::detail {

// ------------------------------------------------------ state at time 0 ---
//
// After power-on (all state zero), /IC and the idle clocks, the first frame
// (frame -1, which makes output sample 0) finds the counters here.
//
// The envelope counter's time base, cleared by /IC: at frame f the counter
// reads (f + 3) >> 1.
constexpr uint32_t kEnvelopeClockAtTimeZero = 2;
// The vibrato position at frame f is ((f + 22) >> 10) & 7.
constexpr uint32_t kVibratoClockAtTimeZero = 21;
// The tremolo moves on after every frame f with (f + 21) & 63 == 63.
constexpr uint32_t kTremoloClockAtTimeZero = 20;
// The timers' prescaler: timer 1 counts in frames f with (f + 8) % 4 == 0,
// timer 2 in those with (f + 8) % 16 == 0.
constexpr uint32_t kTimerClockAtTimeZero = 7;
// The noise register has stepped 380 times from its all-zero start.
constexpr uint32_t kNoiseStepsAtTimeZero = 380;

// ------------------------------------------------- low-frequency counters ---

// Tremolo: a triangle of 210 positions, one every 64 frames (about 3.7 Hz),
// peaking at 26 steps (4.875 dB) or, shallow, 6 steps (1.125 dB).
constexpr int kTremoloPositions = 210;
constexpr uint32_t kTremoloPeriodMask = 63;
inline unsigned tremolo_value(unsigned pos, bool deep) {
  const unsigned tri = pos < kTremoloPositions / 2 ? pos : kTremoloPositions - pos;
  return tri >> (deep ? 2 : 4);
}

// Vibrato: eight positions, one every 1024 frames (about 6.1 Hz); the
// F-number moves by up to its top three bits (about 14 cents), or half that.
constexpr int kVibratoShift = 10;
inline unsigned vibrato_position(uint32_t vib_clock) { return (vib_clock >> kVibratoShift) & 7; }
inline int vibrato_offset(unsigned fnum, unsigned pos, bool deep) {
  int range = (fnum >> 7) & 7;
  if ((pos & 3) == 0) {
    range = 0;
  } else if (pos & 1) {
    range >>= 1;
  }
  range >>= deep ? 0 : 1;
  return (pos & 4) ? -range : range;
}

// ------------------------------------------------------ envelope counter ---

// The die's envelope counter is 18 bits wide and skips a count as it wraps:
// 3FFFFh is followed by 0 and then 2, every time.
constexpr uint32_t kEnvelopeCounterSpan = 1u << 18;
inline uint32_t envelope_counter(uint32_t count) {
  if (count < kEnvelopeCounterSpan) return count;
  const uint32_t d = (count - kEnvelopeCounterSpan) % (kEnvelopeCounterSpan - 1);
  return d == 0 ? 0 : d + 1;
}

// The counter's base at envelope clock eg_clock: up to its next skipped
// count the counter reads (eg_clock >> 1) - base.
inline uint32_t envelope_counter_base(uint32_t eg_clock) {
  const uint32_t count = eg_clock >> 1;
  return count - envelope_counter(count);
}

// The next count (from `count` on) where the counter does not read one more
// than at the count before: the one after a wrap.
inline uint32_t envelope_counter_break(uint32_t count) {
  if (count < kEnvelopeCounterSpan) return kEnvelopeCounterSpan + 1;
  const uint32_t d = (count - kEnvelopeCounterSpan) % (kEnvelopeCounterSpan - 1);
  return count - d + (d == 0 ? 1 : kEnvelopeCounterSpan);
}

// The counter's time base n frames on. After its first wrap the counter
// repeats every 2^18 - 1 counts; the time base is kept within two periods.
inline uint32_t envelope_clock_advance(uint32_t eg_clock, uint32_t n) {
  constexpr uint32_t kPeriod = 2 * (kEnvelopeCounterSpan - 1);
  eg_clock += n;
  if (eg_clock >= 2 * kEnvelopeCounterSpan + 2 * kPeriod) eg_clock -= kPeriod;
  return eg_clock;
}

// The counter advances every other frame; the low rates step on the odd
// frames, when the number of trailing zeros of the counter matches the rate.
struct EnvelopeClock {
  bool odd;
  uint8_t add;  // trailing zeros + 1 of the counter's low 13 bits, 0 if all zero
  uint8_t low;  // counter's low two bits
};

inline EnvelopeClock envelope_clock(uint32_t eg_clock) {
  const uint32_t c = envelope_counter(eg_clock >> 1);
  EnvelopeClock k;
  k.odd = eg_clock & 1;
  k.low = c & 3;
  k.add = (c & 0x1fff) ? uint8_t(__builtin_ctz(c) + 1) : 0;
  return k;
}

// Envelope step size (as a shift, 0 = no step) of a rate at this frame.
inline unsigned envelope_step(unsigned rate_hi, unsigned rate_lo, EnvelopeClock k) {
  if (rate_hi < 12) {
    if (!k.odd) return 0;
    switch (rate_hi + k.add) {
      case 12: return 1;
      case 13: return (rate_lo >> 1) & 1;
      case 14: return rate_lo & 1;
      default: return 0;
    }
  }
  unsigned shift = (rate_hi & 3) + kEnvelopeIncStep[rate_lo][k.low];
  if (shift & 4) shift = 3;
  if (!shift) shift = k.odd;
  return shift;
}

// Attenuation at which the envelope is off: it jumps to the bottom.
constexpr unsigned kEnvelopeOffMask = 0x1f8;
constexpr unsigned kLevelMax = 0x1ff;

// ----------------------------------------------------- envelope generator ---

// The slot's attenuation for this frame: envelope, TL and key scale level,
// and tremolo, clipped to 9 bits.
inline unsigned envelope_attenuation(const Operator& o, unsigned tremolo) {
  const unsigned att = o.level + o.base_att + (o.am ? tremolo : 0);
  return att > kLevelMax ? kLevelMax : att;
}

// Returns the operator's attenuation for this frame (from the envelope as it
// stood), then advances the envelope. Sets `restart` in the frame a key-on
// is taken, which also resets the phase.
inline unsigned envelope_generate(Operator& o, unsigned tremolo, EnvelopeClock k, bool& restart) {
  const unsigned att = envelope_attenuation(o, tremolo);

  const bool key = o.key != 0;
  restart = key && o.stage == kRelease;
  unsigned reg_rate;
  if (restart) {
    reg_rate = o.ar;
  } else {
    switch (o.stage) {
      case kAttack: reg_rate = o.ar; break;
      case kDecay: reg_rate = o.dr; break;
      case kSustain: reg_rate = o.sustained ? 0 : o.rr; break;
      default: reg_rate = o.rr; break;
    }
  }
  unsigned rate_hi = 0, shift = 0;
  if (reg_rate) {
    const unsigned rate = (reg_rate << 2) + o.ks;
    rate_hi = rate >> 2;
    if (rate_hi > 15) rate_hi = 15;
    shift = envelope_step(rate_hi, rate & 3, k);
  }

  int level = o.level;
  const bool off = (o.level & kEnvelopeOffMask) == kEnvelopeOffMask;
  if (restart && rate_hi == 15) level = 0;  // rate 15 attacks at once
  if (o.stage != kAttack && !restart && off) level = kLevelMax;
  int inc = 0;
  switch (o.stage) {
    case kAttack:
      // Exponential: each step takes a fraction 2^-(4 - shift) off.
      if (o.level == 0) {
        o.stage = kDecay;
      } else if (key && shift && rate_hi != 15) {
        inc = ~int(o.level) >> (4 - shift);
      }
      break;
    case kDecay:
      if ((o.level >> 4) == o.sl) {
        o.stage = kSustain;
      } else if (!off && !restart && shift) {
        inc = 1 << (shift - 1);
      }
      break;
    default:
      if (!off && !restart && shift) inc = 1 << (shift - 1);
      break;
  }
  o.level = uint16_t((level + inc) & kLevelMax);
  if (restart) o.stage = kAttack;
  if (!key) o.stage = kRelease;
  return att;
}

// An operator out of its attack (as its envelope leaves this frame) whose
// envelope stood at 1F8h or more adds nothing to the output sum; its output
// still modulates.
inline bool operator_heard(EnvelopeStage stage, unsigned level_before) {
  return stage == kAttack || level_before < kEnvelopeOffMask;
}

// -------------------------------------------------------- phase generator ---

// Phase counter step a frame: (F-number << block) / 2 x multiplier, the
// halvings truncated.
inline uint32_t phase_step(unsigned fnum, unsigned block, unsigned mult) {
  return (((fnum << block) >> 1) * kMultiplierX2[mult]) >> 1;
}

// The phase step of a slot, vibrato included.
inline uint32_t phase_increment(const Operator& o, unsigned vib_pos) {
  const bool deep = o.rhythm & kDeepVibrato;
  const unsigned fnum = o.vib ? unsigned(int(o.fnum) + vibrato_offset(o.fnum, vib_pos, deep)) : o.fnum;
  return phase_step(fnum, o.block, o.mult);
}

// Returns this frame's 10-bit phase, then advances the phase counter.
inline unsigned phase_generate(Operator& o, unsigned vib_pos, bool restart) {
  const uint32_t inc = phase_increment(o, vib_pos);
  const unsigned phase = (o.phase >> 9) & 0x3ff;
  if (restart) o.phase = 0;
  o.phase = (o.phase + inc) & 0x7ffff;
  return phase;
}

// ---------------------------------------------------------------- operator ---

// A negative half-wave is the ones' complement of the positive one (-v - 1),
// not its negation.
inline int negative_half(int v) { return ~v; }

// One operator output (13-bit signed) from its phase (modulation included)
// and attenuation, through the log-sine and exponent tables.
inline int operator_output(const Tables& t, unsigned wave, unsigned phase, unsigned att) {
  const unsigned w = t.wave_log[wave][phase & 0x3ff];
  const unsigned l = (w & 0x1fff) + (att << 3);
  const int v = ((t.exp[(l & 0xff) ^ 0xff] | 0x400) << 1) >> (l >> 8);
  return (w & kNegativeHalf) ? negative_half(v) : v;
}

// Feedback: the modulator is modulated by the mean of its last two outputs,
// scaled from pi/16 (FB 1) to 4 pi (FB 7).
inline int feedback_input(const Operator& o) {
  return o.feedback ? (o.out + o.prev_out) >> (9 - o.feedback) : 0;
}

inline void operator_store(Operator& o, int v) {
  o.prev_out = o.out;
  o.out = int16_t(v);
}

// ------------------------------------------------------------------ rhythm ---

// In rhythm mode the percussion operators enter the sum at twice the weight.
constexpr int kRhythmWeight = 2;

// The cymbal/hi-hat phase mix of the hi-hat's and top cymbal's phase bits.
inline unsigned rhythm_phase_bit(unsigned hh, unsigned tc) {
  return (((hh >> 2) ^ (hh >> 7)) | ((hh >> 3) ^ (tc >> 5)) | ((tc >> 3) ^ (tc >> 5))) & 1;
}

// The phases the percussion slots are heard at.
inline unsigned hihat_phase(unsigned bit, unsigned noise) { return (bit << 9) | ((bit ^ noise) ? 0xd0 : 0x34); }
inline unsigned snare_phase(unsigned hh_phase, unsigned noise) {
  const unsigned b8 = (hh_phase >> 8) & 1;
  return (b8 << 9) | ((b8 ^ noise) << 8);
}
// The top cymbal sits at the top of its half-wave: (bit << 9) | 100h.
inline unsigned cymbal_phase(unsigned bit) { return (bit << 9) | 0x100; }

// ------------------------------------------------------------------- noise ---

// The operator in slot k sees bit k of the noise register as it stood at the
// start of the frame.
constexpr int kHiHatSlot = 13, kSnareSlot = 16;

// The noise register, k <= 9 steps (noise_step) on. It is never 0 once the
// chip has run: the power-on state is past the all-zero start.
inline uint32_t noise_steps(uint32_t n, unsigned k) {
  const uint32_t fresh = (n ^ (n >> 14)) & ((1u << k) - 1);
  return (n >> k) | (fresh << (23 - k));
}

inline uint32_t noise_advance_frame(uint32_t n) {
  static_assert(kNoiseStepsPerSample == 18, "two steps of nine");
  return noise_steps(noise_steps(n, 9), 9);
}

// The noise register runs every frame, but only the drums hear it: it is
// stepped over the frames it is behind when they do (and now and then).
constexpr uint32_t kNoiseMostBehind = 1u << 20;
inline uint32_t noise_now(State& s) {
  if (s.noise_behind == 1) {
    s.noise = noise_advance_frame(s.noise);
  } else if (s.noise_behind) {
    s.noise = noise_advance(*s.tab, s.noise, s.noise_behind);
  }
  s.noise_behind = 0;
  return s.noise;
}
inline void noise_run(State& s, uint32_t frames) {
  s.noise_behind += frames;
  if (s.noise_behind >= kNoiseMostBehind) noise_now(s);
}

}  // namespace velda::chip::detail

#include "chip/synth.h"

#include "chip/timers.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace velda::chip::detail {
namespace {

// ---------------------------------------------------------------- quirks ---

// A negative half-wave is the ones' complement of the positive one (-v - 1),
// not its negation, so a silent operator outputs -1 there.
inline int negative_half(int v) { return ~v; }

// The carrier hears its modulator one sample late: it is modulated by the
// modulator's output of the previous sample (Operator::out before this
// sample's update).
inline int modulator_to_carrier(const Operator& mod) { return mod.out; }

// In rhythm mode the percussion operators enter the sum at twice the weight.
constexpr int kRhythmWeight = 2;

// The noise generator steps once per operator slot, 18 times a sample; the
// operator in slot k sees bit k of the register as it stood at the start of
// the sample.
constexpr int kHiHatSlot = 13, kSnareSlot = 16;

// ------------------------------------------------- low-frequency counters ---

// Tremolo: a triangle of 210 positions, one every 64 samples (about 3.7 Hz),
// peaking at 26 steps (4.875 dB) or, shallow, 6 steps (1.125 dB).
constexpr int kTremoloPositions = 210;
constexpr uint32_t kTremoloPeriodMask = 63;
inline unsigned tremolo_value(uint8_t pos, bool deep) {
  const unsigned tri = pos < kTremoloPositions / 2 ? pos : kTremoloPositions - pos;
  return tri >> (deep ? 2 : 4);
}

// Vibrato: eight positions, one every 1024 samples (about 6.1 Hz); the
// F-number moves by up to its top three bits (about 14 cents), or half that.
constexpr int kVibratoShift = 10;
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

// The global envelope counter advances every other sample; the low rates
// step on the odd samples, when the number of trailing zeros of the counter
// matches the rate.
struct EnvelopeClock {
  bool odd;
  uint8_t add;  // trailing zeros + 1 of the counter's low 13 bits, 0 if all zero
  uint8_t low;  // counter's low two bits
};

inline EnvelopeClock envelope_clock(uint32_t clock) {
  const uint32_t c = clock >> 1;
  EnvelopeClock k;
  k.odd = clock & 1;
  k.low = c & 3;
  k.add = (c & 0x1fff) ? uint8_t(__builtin_ctz(c) + 1) : 0;
  return k;
}

// Envelope step size (as a shift, 0 = no step) of a rate at this sample.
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

// Returns the operator's attenuation for this sample (from the envelope as it
// stood), then advances the envelope. Sets `restart` on the sample a key-on
// is taken, which also resets the phase.
inline unsigned envelope_generate(Operator& o, unsigned tremolo, EnvelopeClock k, bool& restart) {
  unsigned att = o.level + o.base_att + (o.am ? tremolo : 0);
  if (att > kLevelMax) att = kLevelMax;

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

// -------------------------------------------------------- phase generator ---

// Phase counter step a sample: (F-number << block) / 2 x multiplier, the
// halvings truncated.
inline uint32_t phase_step(unsigned fnum, unsigned block, unsigned mult) {
  return (((fnum << block) >> 1) * kMultiplierX2[mult]) >> 1;
}

// Returns this sample's 10-bit phase, then advances the phase counter.
inline unsigned phase_generate(Operator& o, unsigned fnum, unsigned block, bool restart) {
  const uint32_t inc = phase_step(fnum, block, o.mult);
  const unsigned phase = (o.phase >> 9) & 0x3ff;
  if (restart) o.phase = 0;
  o.phase = (o.phase + inc) & 0x7ffff;
  return phase;
}

// ---------------------------------------------------------------- operator ---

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
inline int feedback_input(const Operator& o, unsigned fb) {
  return fb ? (o.out + o.prev_out) >> (9 - fb) : 0;
}

inline void operator_store(Operator& o, int v) {
  o.prev_out = o.out;
  o.out = int16_t(v);
}

// --------------------------------------------------------------- per sample ---

struct SampleContext {
  const Tables* tab;
  EnvelopeClock eg;
  unsigned tremolo;
  unsigned vib_pos;
  bool deep_vibrato;
  bool waves;  // 01h bit 5: waveforms other than the sine
};

inline unsigned op_fnum(const Operator& o, const Channel& ch, const SampleContext& x) {
  return o.vib ? unsigned(int(ch.fnum) + vibrato_offset(ch.fnum, x.vib_pos, x.deep_vibrato)) : ch.fnum;
}

inline unsigned op_wave(const Operator& o, const SampleContext& x) { return x.waves ? o.wave : 0; }

// One operator through its blocks: envelope, phase, then the output from the
// given modulation.
struct OperatorStep {
  unsigned att;
  unsigned phase;
};

inline OperatorStep operator_clock(Operator& o, const Channel& ch, const SampleContext& x) {
  bool restart;
  OperatorStep st;
  st.att = envelope_generate(o, x.tremolo, x.eg, restart);
  st.phase = phase_generate(o, op_fnum(o, ch, x), ch.block, restart);
  return st;
}

// ----------------------------------------------------------------- channel ---

constexpr int modulator_slot(int c) { return (c / 3) * 6 + c % 3; }

// A melodic channel: modulator into carrier (FM) or both heard (additive).
inline int channel_generate(Operator& m, Operator& c, const Channel& ch, const SampleContext& x) {
  const int mod_in = modulator_to_carrier(m);
  const OperatorStep sm = operator_clock(m, ch, x);
  operator_store(m, operator_output(*x.tab, op_wave(m, x), sm.phase + feedback_input(m, ch.feedback), sm.att));
  const OperatorStep sc = operator_clock(c, ch, x);
  operator_store(c, operator_output(*x.tab, op_wave(c, x), sc.phase + (ch.additive ? 0 : mod_in), sc.att));
  return ch.additive ? m.out + c.out : c.out;
}

// ------------------------------------------------------------------ rhythm ---

// The cymbal/hi-hat phase mix of the hi-hat's and top cymbal's phase bits.
inline unsigned rhythm_phase_bit(unsigned hh, unsigned tc) {
  return (((hh >> 2) ^ (hh >> 7)) | ((hh >> 3) ^ (tc >> 5)) | ((tc >> 3) ^ (tc >> 5))) & 1;
}

// Channels 6-8 in rhythm mode: bass drum (6, both operators, the connection
// bit choosing FM or the carrier alone), hi-hat and snare drum (7), tom-tom
// and top cymbal (8). Returns their weighted sum.
int rhythm_generate(State& s, const SampleContext& x) {
  Operator* op = s.op;
  const Tables& t = *x.tab;
  const unsigned noise = s.noise;
  int sum = 0;

  // Bass drum: an ordinary two-operator voice.
  {
    Operator& m = op[12];
    Operator& c = op[15];
    const Channel& ch = s.ch[6];
    const int mod_in = modulator_to_carrier(m);
    const OperatorStep sm = operator_clock(m, ch, x);
    operator_store(m, operator_output(t, op_wave(m, x), sm.phase + feedback_input(m, ch.feedback), sm.att));
    const OperatorStep sc = operator_clock(c, ch, x);
    operator_store(c, operator_output(t, op_wave(c, x), sc.phase + (ch.additive ? 0 : mod_in), sc.att));
    sum += kRhythmWeight * c.out;
  }
  // Hi-hat (slot 13): its phase bits are latched for the cymbal mix.
  Operator& hh = op[13];
  const OperatorStep shh = operator_clock(hh, s.ch[7], x);
  s.hh_phase = uint16_t(shh.phase);
  {
    const unsigned bit = rhythm_phase_bit(s.hh_phase, s.tc_phase);
    const unsigned n = (noise >> kHiHatSlot) & 1;
    const unsigned ph = (bit << 9) | ((bit ^ n) ? 0xd0 : 0x34);
    operator_store(hh, operator_output(t, op_wave(hh, x), ph, shh.att));
  }
  // Tom-tom (slot 14): plain phase, no modulation.
  Operator& tt = op[14];
  const OperatorStep stt = operator_clock(tt, s.ch[8], x);
  operator_store(tt, operator_output(t, op_wave(tt, x), stt.phase, stt.att));
  // Snare drum (slot 16): hi-hat phase bit 8 and noise.
  Operator& sd = op[16];
  const OperatorStep ssd = operator_clock(sd, s.ch[7], x);
  {
    const unsigned b8 = (s.hh_phase >> 8) & 1;
    const unsigned n = (noise >> kSnareSlot) & 1;
    const unsigned ph = (b8 << 9) | ((b8 ^ n) << 8);
    operator_store(sd, operator_output(t, op_wave(sd, x), ph, ssd.att));
  }
  // Top cymbal (slot 17): its phase bits latched, then the cymbal mix.
  Operator& tc = op[17];
  const OperatorStep stc = operator_clock(tc, s.ch[8], x);
  s.tc_phase = uint16_t(stc.phase);
  {
    const unsigned bit = rhythm_phase_bit(s.hh_phase, s.tc_phase);
    operator_store(tc, operator_output(t, op_wave(tc, x), (bit << 9) | 0x80, stc.att));
  }
  sum += kRhythmWeight * (hh.out + sd.out + tt.out + tc.out);
  return sum;
}

// ------------------------------------------------------------------- noise ---

// 23-bit LFSR, taps 0 and 14, shifted right. Advances by k <= 9 steps.
inline uint32_t noise_steps(uint32_t n, unsigned k) {
  const uint32_t fresh = (n ^ (n >> 14)) & ((1u << k) - 1);
  return (n >> k) | (fresh << (23 - k));
}

inline uint32_t noise_advance_sample(uint32_t n) {
  static_assert(kNoiseStepsPerSample == 18, "two steps of nine");
  return noise_steps(noise_steps(n, 9), 9);
}

// --------------------------------------------------------------- one sample ---

int32_t chip_sample(State& s) {
  SampleContext x;
  x.tab = s.tab;
  x.eg = envelope_clock(s.clock);
  x.tremolo = tremolo_value(s.tremolo_pos, s.deep_tremolo);
  x.vib_pos = (s.clock >> kVibratoShift) & 7;
  x.deep_vibrato = s.deep_vibrato;
  x.waves = s.wave_select;

  if (s.csm_keyed) {
    for (Operator& o : s.op) o.key |= kKeyCsm;
  }

  int32_t sum = 0;
  const int melodic = s.rhythm ? 6 : 9;
  for (int c = 0; c < melodic; ++c) {
    const int m = modulator_slot(c);
    // The hi-hat operator's phase bits are latched in every mode.
    if (m == kHiHatSlot) s.hh_phase = uint16_t((s.op[m].phase >> 9) & 0x3ff);
    sum += channel_generate(s.op[m], s.op[m + 3], s.ch[c], x);
  }
  if (s.rhythm) sum += rhythm_generate(s, x);

  if (s.csm_keyed) {
    for (Operator& o : s.op) o.key &= uint8_t(~kKeyCsm);
    s.csm_keyed = false;
  }

  s.noise = noise_advance_sample(s.noise);
  timers_clock(s);
  if ((s.clock & kTremoloPeriodMask) == kTremoloPeriodMask) {
    s.tremolo_pos = uint8_t((s.tremolo_pos + 1) % kTremoloPositions);
  }
  ++s.clock;
  return sum;
}

// ============================================================== block path ===
//
// The same chip, rendered a stretch of samples at a time. Within a stretch no
// register changes, so no key-on is taken (a pending one is taken first, by
// chip_sample) and the phase increments are fixed (a stretch never crosses a
// vibrato step).
// Each envelope is advanced only on the samples where it can change; each
// operator is rendered over the whole stretch: its per-sample inputs first
// (phase, modulation, attenuation; AVX2 where the processor has it), then
// its table reads. Only the modulators with feedback must go one sample after
// another, and they all go side by side in one pass. The result is the same,
// sample for sample, as chip_sample.

constexpr unsigned kBlock = 1024;
static_assert(kBlock <= (1u << kVibratoShift), "a block fits in one vibrato step");

// Samples from clock t on over which the envelope does nothing: no key-on,
// no stage change and no step, so its level and attenuation stay. Returns
// 0 when the envelope must be clocked at t, kBlock or more for "all block".
inline uint32_t envelope_quiet(const Operator& o, uint32_t t) {
  const bool key = o.key != 0;
  if (!key && o.stage != kRelease) return 0;  // key-off lands at the next clocking
  if (key && o.stage == kRelease) return 0;   // key-on pending
  const bool off = (o.level & kEnvelopeOffMask) == kEnvelopeOffMask;
  unsigned reg_rate;
  switch (o.stage) {
    case kAttack:
      if (o.level == 0) return 0;
      reg_rate = o.ar;
      break;
    case kDecay:
      if ((o.level >> 4) == o.sl) return 0;
      reg_rate = o.dr;
      break;
    case kSustain: reg_rate = o.sustained ? 0 : o.rr; break;
    default: reg_rate = o.rr; break;
  }
  if (o.stage != kAttack) {
    if (off) return o.level == kLevelMax ? kBlock : 0;
  }
  if (!reg_rate) return kBlock;
  const unsigned rate = (reg_rate << 2) + o.ks;
  unsigned rate_hi = rate >> 2;
  if (rate_hi > 15) rate_hi = 15;
  if (o.stage == kAttack && rate_hi == 15) return kBlock;  // no steps but the instant one
  if (rate_hi >= 12) return 0;
  // Low rates step on odd samples whose counter value c = t / 2 has
  // 11 - rate_hi trailing zeros, or one more (rate bit 1) or two more (bit 0).
  const unsigned lo = rate & 3;
  const unsigned tz0 = 11 - rate_hi;
  const uint64_t step = uint64_t(1) << tz0;
  uint64_t c = (uint64_t(t) | 1) >> 1;
  c = (c + step - 1) & ~(step - 1);
  for (;; c += step) {
    const unsigned tz = unsigned(__builtin_ctzll(c | (uint64_t(1) << 40)));
    if (tz == tz0 || (tz == tz0 + 1 && (lo & 2)) || (tz == tz0 + 2 && (lo & 1))) break;
    if (c - (uint64_t(t) >> 1) > 2 * kBlock) break;  // far enough
  }
  const uint64_t t_step = (c << 1) | 1;
  const uint64_t q = t_step - t;
  return q > kBlock ? kBlock : uint32_t(q);
}

// Attenuations (times 8, as the log domain adds them) of a stretch where the
// envelope stands at `base`. (The AVX2 version writes whole runs of 16:
// the envelope fills its row from left to right.)
using AttFill = void (*)(uint16_t* att8, const uint8_t* trem, unsigned n, unsigned base, bool am);

void fill_att_scalar(uint16_t* att8, const uint8_t* trem, unsigned n, unsigned base, bool am) {
  if (am) {
    for (unsigned i = 0; i < n; ++i) {
      const unsigned a = base + trem[i];
      att8[i] = uint16_t((a > kLevelMax ? kLevelMax : a) << 3);
    }
  } else {
    const uint16_t a8 = uint16_t((base > kLevelMax ? kLevelMax : base) << 3);
    for (unsigned i = 0; i < n; ++i) att8[i] = a8;
  }
}

// An operator's attenuation (times 8) for each sample of the block,
// advancing its envelope.
void envelope_block(Operator& o, uint32_t clock0, unsigned n, const uint8_t* trem, uint16_t* att8, AttFill fill) {
  unsigned i = 0;
  while (i < n) {
    const uint32_t q = envelope_quiet(o, clock0 + i);
    if (q == 0) {
      bool restart;
      att8[i] = uint16_t(envelope_generate(o, trem[i], envelope_clock(clock0 + i), restart) << 3);
      ++i;
      continue;
    }
    const unsigned end = (q >= n - i) ? n : i + q;
    fill(att8 + i, trem + i, end - i, o.level + o.base_att, o.am);
    i = end;
  }
}

inline uint32_t phase_increment(const Operator& o, const Channel& ch, unsigned vib_pos, bool deep_vibrato) {
  const unsigned fnum = o.vib ? unsigned(int(ch.fnum) + vibrato_offset(ch.fnum, vib_pos, deep_vibrato)) : ch.fnum;
  return phase_step(fnum, ch.block, o.mult);
}

// A modulator with feedback gets its inputs for one sample packed in a
// 32-bit word, so its chain reads one word a sample: the attenuation (times
// 8) in bits 20 and up, and the 10-bit phase below, shifted left by the
// feedback shift. (Whole multiples of 2^10 above the phase vanish in its
// 10-bit mask.)
constexpr unsigned kPackedAttShift = 20;
inline uint32_t packed_input(unsigned att8, unsigned phase10, unsigned shift) {
  return (uint32_t(att8) << kPackedAttShift) | (uint32_t(phase10) << shift);
}

// A modulator over the block: its packed inputs (with feedback) and its
// outputs, [0] and [1] its last two before the block, [i + 2] that of sample i.
struct ModulatorRows {
  uint32_t in[kBlock];
  int16_t out[kBlock + 2];
};

// An operator that waits for no output of its own: the index of each sample
// into the four waveforms (waveform x 1024 + phase, modulation included) and
// its attenuation (times 8).
struct LookupRows {
  uint16_t wave_index[kBlock];
  uint16_t att8[kBlock];
};

constexpr unsigned kFillPad = 16;

struct BlockBuffers {
  ModulatorRows mod[kChannels];  // modulators with feedback in chain order, those without from the end
  LookupRows look[kChannels];    // carriers in the order they are rendered
  // The attenuation fill may write up to kFillPad entries past the block
  // (reading as far into the tremolo row).
  uint8_t trem[kBlock + kFillPad];
  uint16_t att8[kOperators][kBlock + kFillPad];
  int32_t mix[kBlock];
};

using ChainInputs = void (*)(uint32_t* in, const uint16_t* att8, uint32_t ph0, uint32_t inc, unsigned shift,
                             unsigned n);
void chain_inputs_scalar(uint32_t* in, const uint16_t* att8, uint32_t ph0, uint32_t inc, unsigned shift, unsigned n);
using LookupInputs = void (*)(LookupRows& r, const uint16_t* att8, uint32_t ph0, uint32_t inc, unsigned wave,
                              const int16_t* mod, int fm_mask, unsigned n);
void lookup_inputs_scalar(LookupRows& r, const uint16_t* att8, uint32_t ph0, uint32_t inc, unsigned wave,
                          const int16_t* mod, int fm_mask, unsigned n);

// Adds an operator's outputs into the mix.
using MixAdd = void (*)(int32_t* mix, const int16_t* v, unsigned n);
void mix_add_scalar(int32_t* mix, const int16_t* v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) mix[i] += v[i];
}

// ------------------------------------------------------------------ AVX2 ---
//
// The attenuation fill and the output stage, eight or sixteen samples at a
// time. (The table lookups stay scalar: on the machines we measured, vector
// gathers were slower than plain loads.)

bool kernel_avx2() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

#if defined(__x86_64__) && defined(__GNUC__)

__attribute__((target("avx2"))) void fill_att_avx2(uint16_t* att8, const uint8_t* trem, unsigned n, unsigned base,
                                                   bool am) {
  unsigned i = 0;
  const __m256i vbase = _mm256_set1_epi16(int16_t(base > kLevelMax ? kLevelMax : base));
  const __m256i vmax = _mm256_set1_epi16(int16_t(kLevelMax));
  // Whole runs of 16, the last one past n into the row's padding or into
  // samples the envelope writes later.
  if (am) {
    for (; i < n; i += 16) {
      const __m256i tr = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(trem + i)));
      const __m256i a = _mm256_min_epu16(_mm256_add_epi16(vbase, tr), vmax);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(att8 + i), _mm256_slli_epi16(a, 3));
    }
  } else {
    const __m256i a = _mm256_slli_epi16(vbase, 3);
    for (; i < n; i += 16) _mm256_storeu_si256(reinterpret_cast<__m256i*>(att8 + i), a);
  }
}

__attribute__((target("avx2"))) inline __m256i phases8_avx2(uint32_t ph0, uint32_t inc) {
  return _mm256_add_epi32(_mm256_set1_epi32(int(ph0)),
                          _mm256_mullo_epi32(_mm256_set1_epi32(int(inc)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
}

__attribute__((target("avx2"))) void chain_inputs_avx2(uint32_t* in, const uint16_t* att8, uint32_t ph0, uint32_t inc,
                                                      unsigned shift, unsigned n) {
  unsigned i = 0;
  __m256i ph = phases8_avx2(ph0, inc);
  const __m256i step = _mm256_set1_epi32(int(inc * 8));
  const __m256i mask10 = _mm256_set1_epi32(0x3ff);
  const __m128i sh = _mm_cvtsi32_si128(int(shift));
  for (; i + 8 <= n; i += 8) {
    const __m256i p = _mm256_sll_epi32(_mm256_and_si256(_mm256_srli_epi32(ph, 9), mask10), sh);
    const __m256i a = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(att8 + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(in + i), _mm256_or_si256(p, _mm256_slli_epi32(a, kPackedAttShift)));
    ph = _mm256_add_epi32(ph, step);
  }
  chain_inputs_scalar(in + i, att8 + i, ph0 + i * inc, inc, shift, n - i);
}

__attribute__((target("avx2"))) void lookup_inputs_avx2(LookupRows& r, const uint16_t* att8, uint32_t ph0,
                                                       uint32_t inc, unsigned wave, const int16_t* mod, int fm_mask,
                                                       unsigned n) {
  unsigned i = 0;
  __m256i ph = phases8_avx2(ph0, inc);
  const __m256i step = _mm256_set1_epi32(int(inc * 8));
  const __m256i mask10 = _mm256_set1_epi32(0x3ff);
  const __m256i fm = _mm256_set1_epi32(mod ? fm_mask : 0);
  const __m256i wave_bits = _mm256_set1_epi32(int(wave << 10));
  for (; i + 16 <= n; i += 16) {
    __m256i p[2];
    for (int h = 0; h < 2; ++h) {
      __m256i m = _mm256_setzero_si256();
      if (mod) m = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mod + i + 8 * h)));
      p[h] = _mm256_add_epi32(_mm256_srli_epi32(ph, 9), _mm256_and_si256(m, fm));
      p[h] = _mm256_or_si256(_mm256_and_si256(p[h], mask10), wave_bits);
      ph = _mm256_add_epi32(ph, step);
    }
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(p[0], p[1]), 0xd8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.wave_index + i), packed);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(r.att8 + i),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(att8 + i)));
  }
  // The rest, as the scalar version does it.
  for (; i < n; ++i) {
    const uint32_t phase = (ph0 + i * inc) >> 9;
    const unsigned m = mod ? unsigned(mod[i] & fm_mask) : 0;
    r.wave_index[i] = uint16_t((wave << 10) | ((phase + m) & 0x3ff));
    r.att8[i] = att8[i];
  }
}

__attribute__((target("avx2"))) void mix_add_avx2(int32_t* mix, const int16_t* v, unsigned n) {
  unsigned i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i a = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i)));
    __m256i* m = reinterpret_cast<__m256i*>(mix + i);
    _mm256_storeu_si256(m, _mm256_add_epi32(_mm256_loadu_si256(m), a));
  }
  mix_add_scalar(mix + i, v + i, n - i);
}

// The output stage over a block, as dac_output.
__attribute__((target("avx2"))) void dac_block_avx2(const int32_t* mix, int16_t* out, unsigned n) {
  unsigned i = 0;
  const __m256i lo = _mm256_set1_epi32(-32768), hi = _mm256_set1_epi32(32767);
  for (; i + 8 <= n; i += 8) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mix + i));
    v = _mm256_max_epi32(_mm256_min_epi32(v, hi), lo);
    const __m256i mag = _mm256_xor_si256(v, _mm256_srai_epi32(v, 31));
    __m256i drop = _mm256_setzero_si256();
    for (int k = 9; k <= 14; ++k) drop = _mm256_sub_epi32(drop, _mm256_cmpgt_epi32(mag, _mm256_set1_epi32((1 << k) - 1)));
    v = _mm256_sllv_epi32(_mm256_srav_epi32(v, drop), drop);
    const __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
  }
  for (; i < n; ++i) out[i] = dac_output(mix[i]);
}

#else

void mix_add_avx2(int32_t* mix, const int16_t* v, unsigned n) { mix_add_scalar(mix, v, n); }

void chain_inputs_avx2(uint32_t* in, const uint16_t* att8, uint32_t ph0, uint32_t inc, unsigned shift, unsigned n) {
  chain_inputs_scalar(in, att8, ph0, inc, shift, n);
}

void lookup_inputs_avx2(LookupRows& r, const uint16_t* att8, uint32_t ph0, uint32_t inc, unsigned wave,
                        const int16_t* mod, int fm_mask, unsigned n) {
  lookup_inputs_scalar(r, att8, ph0, inc, wave, mod, fm_mask, n);
}

void dac_block_avx2(const int32_t* mix, int16_t* out, unsigned n) {
  for (unsigned i = 0; i < n; ++i) out[i] = dac_output(mix[i]);
}

void fill_att_avx2(uint16_t* att8, const uint8_t* trem, unsigned n, unsigned base, bool am) {
  fill_att_scalar(att8, trem, n, base, am);
}

#endif

// ------------------------------------------------------------ operators ---
//
// Over a block, an operator's phase advances by a fixed step, so its phase and
// attenuation for every sample are worked out first (the carrier's with its
// modulation); then the table lookups run over them. Only a modulator with
// feedback waits for its own outputs.

void chain_inputs_scalar(uint32_t* in, const uint16_t* att8, uint32_t ph0, uint32_t inc, unsigned shift, unsigned n) {
  for (unsigned i = 0; i < n; ++i) in[i] = packed_input(att8[i], ((ph0 + i * inc) >> 9) & 0x3ff, shift);
}

// The phase plus `mod` (a modulator's outputs, masked by fm_mask; may be null).
void lookup_inputs_scalar(LookupRows& r, const uint16_t* att8, uint32_t ph0, uint32_t inc, unsigned wave,
                          const int16_t* mod, int fm_mask, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    const uint32_t phase = (ph0 + i * inc) >> 9;
    const unsigned m = mod ? unsigned(mod[i] & fm_mask) : 0;
    r.wave_index[i] = uint16_t((wave << 10) | ((phase + m) & 0x3ff));
    r.att8[i] = att8[i];
  }
}

// The operator stage from an index into the four waveforms (t.wave_log as
// one table) and an attenuation.
inline int wave_lookup(const Tables& t, unsigned wave_index, unsigned att8) {
  // Through a pointer to the first row: indexing wave_log[0] itself past its
  // 1024 entries is out of bounds, whatever lies after it.
  const uint16_t* waves = &t.wave_log[0][0];
  return t.operator_out[waves[wave_index] + att8];
}

// An operator's outputs from its lookup rows, into dst.
void operator_outputs(const Tables& t, const LookupRows& r, int16_t* dst, unsigned n) {
  for (unsigned i = 0; i < n; ++i) dst[i] = int16_t(wave_lookup(t, r.wave_index[i], r.att8[i]));
}

// Feedback: a modulator whose packed inputs hold the phase shifted left by
// the feedback shift, so adding its last two outputs and shifting right gives
// phase + feedback exactly.
struct FeedbackChain {
  const uint16_t* wave;
  unsigned shift;
};

// Makes the compiler work a value out where it stands, rather than fold it
// into the expression that uses it: the feedback chain is kept to the steps
// that need the output before.
template <typename T>
inline void settle(T& v) {
#if defined(__GNUC__)
  __asm__("" : "+r"(v));
#else
  (void)v;
#endif
}

// One step of a chain: `older` is the output two samples back, `newer` the
// last one, which is what it waits for. The attenuation is added to the
// table's address beforehand, and the older output to the input.
inline int feedback_step(const int16_t* operator_out, const FeedbackChain& c, uint32_t in, int older, int newer) {
  uint32_t partial = in + uint32_t(older);
  settle(partial);
  const int16_t* row = operator_out + (in >> kPackedAttShift);
  settle(row);
  return row[c.wave[((partial + uint32_t(newer)) >> c.shift) & 0x3ff]];
}

// K modulators with feedback side by side (rows mod[0..K-1]), each a chain
// through its own last two outputs; and alongside them J carriers whose
// modulators are done (rows look[0..J-1]), their lookups filling the time the
// chains wait, summed into the mix. Unrolled by two samples, so that the last
// two outputs take turns in the same two registers.
template <int K, int J>
void channel_pass(const Tables& t, const FeedbackChain* chain, ModulatorRows* mod, const LookupRows* look, int32_t* mix,
                  unsigned n) {
  const int16_t* out = t.operator_out;
  FeedbackChain c[K > 0 ? K : 1];
  int x[K > 0 ? K : 1], y[K > 0 ? K : 1];
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k) {
    c[k] = chain[k];
    y[k] = mod[k].out[0];
    x[k] = mod[k].out[1];
  }
  auto carriers = [&](unsigned i) {
    if (J == 0) return;
    int sum = 0;
#pragma GCC unroll 8
    for (int j = 0; j < J; ++j) sum += wave_lookup(t, look[j].wave_index[i], look[j].att8[i]);
    mix[i] += sum;
  };
  unsigned i = 0;
  for (; i + 2 <= n; i += 2) {
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) {
      y[k] = feedback_step(out, c[k], mod[k].in[i], y[k], x[k]);
      mod[k].out[i + 2] = int16_t(y[k]);
    }
    carriers(i);
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) {
      x[k] = feedback_step(out, c[k], mod[k].in[i + 1], x[k], y[k]);
      mod[k].out[i + 3] = int16_t(x[k]);
    }
    carriers(i + 1);
  }
  if (i < n) {
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) mod[k].out[i + 2] = int16_t(feedback_step(out, c[k], mod[k].in[i], y[k], x[k]));
    carriers(i);
  }
}

constexpr int kChainGroup = 9;
constexpr int kCarrierGroup = 3;
using ChannelPass = void (*)(const Tables&, const FeedbackChain*, ModulatorRows*, const LookupRows*, int32_t*,
                             unsigned);
constexpr ChannelPass kChannelPass[kChainGroup + 1][kCarrierGroup + 1] = {
    {nullptr, channel_pass<0, 1>, channel_pass<0, 2>, channel_pass<0, 3>},
    {channel_pass<1, 0>, channel_pass<1, 1>, channel_pass<1, 2>, channel_pass<1, 3>},
    {channel_pass<2, 0>, channel_pass<2, 1>, channel_pass<2, 2>, channel_pass<2, 3>},
    {channel_pass<3, 0>, channel_pass<3, 1>, channel_pass<3, 2>, channel_pass<3, 3>},
    {channel_pass<4, 0>, channel_pass<4, 1>, channel_pass<4, 2>, channel_pass<4, 3>},
    {channel_pass<5, 0>, channel_pass<5, 1>, channel_pass<5, 2>, channel_pass<5, 3>},
    {channel_pass<6, 0>, channel_pass<6, 1>, channel_pass<6, 2>, channel_pass<6, 3>},
    {channel_pass<7, 0>, channel_pass<7, 1>, channel_pass<7, 2>, channel_pass<7, 3>},
    {channel_pass<8, 0>, channel_pass<8, 1>, channel_pass<8, 2>, channel_pass<8, 3>},
    {channel_pass<9, 0>, channel_pass<9, 1>, channel_pass<9, 2>, channel_pass<9, 3>},
};

// The melodic channels over a block, into b.mix: envelopes first, then the
// modulators without feedback; then those with it, a few chains at a time,
// each pass also rendering the carriers of channels whose modulators are
// done.
void melodic_block(State& s, unsigned n, BlockBuffers& b, unsigned vib_pos, bool avx2) {
  const AttFill fill = avx2 ? fill_att_avx2 : fill_att_scalar;
  const ChainInputs chain_inputs = avx2 ? chain_inputs_avx2 : chain_inputs_scalar;
  const LookupInputs lookup_inputs = avx2 ? lookup_inputs_avx2 : lookup_inputs_scalar;
  const MixAdd mix_add = avx2 ? mix_add_avx2 : mix_add_scalar;
  const Tables& t = *s.tab;
  const uint32_t clock0 = s.clock;
  const int melodic = s.rhythm ? 6 : 9;
  // Envelopes of the melodic channels' operators.
  for (int c = 0; c < melodic; ++c) {
    const int m = modulator_slot(c);
    envelope_block(s.op[m], clock0, n, b.trem, b.att8[m], fill);
    envelope_block(s.op[m + 3], clock0, n, b.trem, b.att8[m + 3], fill);
  }
  for (unsigned i = 0; i < n; ++i) b.mix[i] = 0;

  FeedbackChain chains[kChannels];
  int chain_channel[kChannels];
  int chain_count = 0, plain_count = 0;
  ModulatorRows* mod_rows[kChannels];
  int ready = 0, ready_done = 0;  // carriers whose modulators are rendered, and those of them rendered too
  // A carrier's inputs, once its modulator is rendered, and its last two
  // outputs of the block.
  auto carrier_ready = [&](int c) {
    Operator& k = s.op[modulator_slot(c) + 3];
    const Channel& ch = s.ch[c];
    const uint32_t inc = phase_increment(k, ch, vib_pos, s.deep_vibrato);
    LookupRows& r = b.look[ready++];
    lookup_inputs(r, b.att8[modulator_slot(c) + 3], k.phase, inc, s.wave_select ? k.wave : 0, mod_rows[c]->out + 1,
                  ch.additive ? 0 : -1, n);
    k.phase = (k.phase + n * inc) & 0x7ffff;
    k.prev_out = n >= 2 ? int16_t(wave_lookup(t, r.wave_index[n - 2], r.att8[n - 2])) : k.out;
    k.out = int16_t(wave_lookup(t, r.wave_index[n - 1], r.att8[n - 1]));
  };
  for (int c = 0; c < melodic; ++c) {
    Operator& m = s.op[modulator_slot(c)];
    const Channel& ch = s.ch[c];
    const uint32_t inc = phase_increment(m, ch, vib_pos, s.deep_vibrato);
    const unsigned wave = s.wave_select ? m.wave : 0;
    ModulatorRows& row = ch.feedback ? b.mod[chain_count] : b.mod[kChannels - 1 - plain_count++];
    mod_rows[c] = &row;
    row.out[0] = m.prev_out;
    row.out[1] = m.out;
    if (ch.feedback) {
      const unsigned shift = 9 - ch.feedback;
      chain_inputs(row.in, b.att8[modulator_slot(c)], m.phase, inc, shift, n);
      chain_channel[chain_count] = c;
      chains[chain_count++] = FeedbackChain{t.wave_log[wave], shift};
    } else {
      // Its rows are borrowed for a moment: no carrier is ready yet.
      LookupRows& r = b.look[kChannels - 1];
      lookup_inputs(r, b.att8[modulator_slot(c)], m.phase, inc, wave, nullptr, 0, n);
      operator_outputs(t, r, row.out + 2, n);
    }
    m.phase = (m.phase + n * inc) & 0x7ffff;
  }
  for (int c = 0; c < melodic; ++c) {
    if (!s.ch[c].feedback) carrier_ready(c);
  }
  for (int g = 0; g < chain_count || ready_done < ready;) {
    const int k = chain_count - g < kChainGroup ? chain_count - g : kChainGroup;
    const int j = ready - ready_done < kCarrierGroup ? ready - ready_done : kCarrierGroup;
    kChannelPass[k][j](t, chains + g, b.mod + g, b.look + ready_done, b.mix, n);
    ready_done += j;
    for (int i = g; i < g + k; ++i) carrier_ready(chain_channel[i]);
    g += k;
  }
  // The modulators heard in the additive connection; their last two outputs.
  for (int c = 0; c < melodic; ++c) {
    const int16_t* o = mod_rows[c]->out;
    if (s.ch[c].additive) mix_add(b.mix, o + 2, n);
    Operator& m = s.op[modulator_slot(c)];
    m.prev_out = o[n];
    m.out = o[n + 1];
  }
}

void block_generate(State& s, int16_t* out, unsigned n, BlockBuffers& b) {
  const uint32_t clock0 = s.clock;

  // Tremolo for each sample.
  {
    // It holds for a stretch of 64 samples, moving on after the sample
    // whose clock ends in 63.
    unsigned pos = s.tremolo_pos;
    for (unsigned i = 0; i < n;) {
      const unsigned run = kTremoloPeriodMask + 1 - ((clock0 + i) & kTremoloPeriodMask);
      const unsigned end = run < n - i ? i + run : n;
      std::memset(b.trem + i, int(tremolo_value(uint8_t(pos), s.deep_tremolo)), end - i);
      if (((clock0 + end - 1) & kTremoloPeriodMask) == kTremoloPeriodMask) pos = (pos + 1) % kTremoloPositions;
      i = end;
    }
    std::memset(b.trem + n, 0, kFillPad);  // read, never used, by the attenuation fill
    s.tremolo_pos = uint8_t(pos);
  }
  const unsigned vib_pos = (clock0 >> kVibratoShift) & 7;

  melodic_block(s, n, b, vib_pos, kernel_avx2());

  // Rhythm channels, sample by sample; then the chip's counters.
  if (s.rhythm) {
    SampleContext x;
    x.tab = s.tab;
    x.vib_pos = vib_pos;
    x.deep_vibrato = s.deep_vibrato;
    x.waves = s.wave_select;
    for (unsigned i = 0; i < n; ++i) {
      x.eg = envelope_clock(s.clock + i);
      x.tremolo = b.trem[i];
      b.mix[i] += rhythm_generate(s, x);
      s.noise = noise_advance_sample(s.noise);
    }
  } else {
    s.noise = noise_advance(*s.tab, s.noise, n);
  }
  if (s.timer1.running || s.timer2.running) {
    for (unsigned i = 0; i < n; ++i) {
      timers_clock(s);
      ++s.clock;
    }
  } else {
    s.clock += n;
  }
  if (kernel_avx2()) {
    dac_block_avx2(b.mix, out, n);
  } else {
    for (unsigned i = 0; i < n; ++i) out[i] = dac_output(b.mix[i]);
  }
}
}  // namespace

int16_t dac_output(int32_t sum) {
  const int32_t v = sum > 32767 ? 32767 : (sum < -32768 ? -32768 : sum);
  // Exponent: the fewest low bits to drop so the value fits the 10-bit
  // mantissa; the dropped bits are lost (truncation toward minus infinity).
  const uint32_t mag = uint32_t(v ^ (v >> 31));
  const int bits = 32 - __builtin_clz(mag | 1);
  const int drop = bits > 9 ? bits - 9 : 0;
  return int16_t((v >> drop) * (1 << drop));
}

void synth_generate_reference(State& s, int16_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = dac_output(chip_sample(s));
}

void synth_generate(State& s, int16_t* out, size_t n) {
  if (n == 0) return;
  // A key-on the writes before this call made is taken by the first sample,
  // one whole chip sample.
  bool key_on_pending = false;
  for (const Operator& o : s.op) key_on_pending |= o.key && o.stage == kRelease;
  if (key_on_pending) {
    *out++ = dac_output(chip_sample(s));
    --n;
  }
  BlockBuffers b;
  while (n) {
    // CSM keys the channels on at timer 1 overflows, inside a stretch.
    if (s.csm_keyed || (s.csm && s.timer1.running)) {
      synth_generate_reference(s, out, n);
      return;
    }
    size_t len = (1u << kVibratoShift) - (s.clock & ((1u << kVibratoShift) - 1));
    if (len > kBlock) len = kBlock;
    if (len > n) len = n;
    block_generate(s, out, unsigned(len), b);
    out += len;
    n -= len;
  }
}

}  // namespace velda::chip::detail

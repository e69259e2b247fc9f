// The envelope side of a stretch: each operator's attenuation row, its
// envelope advanced only in the frames where it can change.
#include "chip/envelope_rows.h"

#include "chip/blocks.h"
#include "chip/registers.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace velda::chip::detail {
namespace {

// Longer than any stretch.
constexpr uint32_t kFar = 1u << kVibratoShift;

// What an envelope does from a frame on, until it needs a frame by itself.
enum class Course : uint8_t {
  kFrame,   // the frame goes through envelope_generate: a key change, a stage change, off
  kStill,   // nothing more in the stretch: no step, no stage change
  kLinear,  // decay, sustain or release: steps of 1-4 towards the limit
  kAttack,  // exponential steps towards 0
};
struct EnvelopeCourse {
  Course course;
  uint8_t rate_hi, rate_lo;
  uint16_t limit;  // kLinear: the frame whose level stands here or past it goes by itself
};

EnvelopeCourse envelope_course(const Operator& o) {
  const bool key = o.key != 0;
  if (!key && o.stage != kRelease) return {Course::kFrame, 0, 0, 0};  // key-off lands at the next clocking
  if (key && o.stage == kRelease) return {Course::kFrame, 0, 0, 0};   // key-on pending
  const bool off = (o.level & kEnvelopeOffMask) == kEnvelopeOffMask;
  unsigned reg_rate;
  unsigned limit = kEnvelopeOffMask;
  switch (o.stage) {
    case kAttack:
      if (o.level == 0) return {Course::kFrame, 0, 0, 0};
      reg_rate = o.ar;
      break;
    case kDecay:
      if ((o.level >> 4) == o.sl) return {Course::kFrame, 0, 0, 0};
      // Steps of at most 4 cannot pass over the sustain level's 16 levels.
      if ((o.level >> 4) < o.sl) limit = unsigned(o.sl) << 4;
      reg_rate = o.dr;
      break;
    case kSustain: reg_rate = o.sustained ? 0 : o.rr; break;
    default: reg_rate = o.rr; break;
  }
  if (o.stage != kAttack && off) return {o.level == kLevelMax ? Course::kStill : Course::kFrame, 0, 0, 0};
  if (!reg_rate) return {Course::kStill, 0, 0, 0};
  const unsigned rate = (reg_rate << 2) + o.ks;
  unsigned rate_hi = rate >> 2;
  if (rate_hi > 15) rate_hi = 15;
  if (o.stage == kAttack && rate_hi == 15) return {Course::kStill, 0, 0, 0};  // no steps but the instant one
  return {o.stage == kAttack ? Course::kAttack : Course::kLinear, uint8_t(rate_hi), uint8_t(rate & 3),
          uint16_t(limit)};
}

// The envelope clock of frame t in the stretch, where the counter reads
// (t >> 1) - base.
inline EnvelopeClock stretch_clock(uint32_t t, uint32_t base) {
  const uint32_t c = (t >> 1) - base;
  EnvelopeClock k;
  k.odd = t & 1;
  k.low = c & 3;
  k.add = (c & 0x1fff) ? uint8_t(__builtin_ctz(c) + 1) : 0;
  return k;
}

// Frames from clock t to the next one where a low rate (below 12) steps, a
// step of 1: frame t + result steps; kFar if it is further than a stretch.
// They step on odd frames whose counter value c has 11 - rate_hi trailing
// zeros, or one more (rate bit 1) or two more (bit 0): with c = k << (11 -
// rate_hi), on k odd, k = 2 mod 4 (bit 1), k = 4 mod 8 (bit 0).
// The k of the step is left in `k`; from one step the next is the next k
// whose bit is set in slow_steps (twice over, so the next eight are there).
inline unsigned slow_steps(unsigned lo) {
  const unsigned steps = 0xaa | ((lo & 2) ? 0x44 : 0) | ((lo & 1) ? 0x10 : 0);  // bit k mod 8
  return steps | (steps << 8);
}
inline uint32_t slow_step_in(uint32_t t, uint32_t base, unsigned rate_hi, unsigned lo, uint64_t& k) {
  const unsigned tz0 = 11 - rate_hi;
  const uint64_t c0 = ((uint64_t(t) | 1) >> 1) - base;
  const uint64_t k0 = (c0 + (uint64_t(1) << tz0) - 1) >> tz0;
  k = k0 + unsigned(__builtin_ctz(slow_steps(lo) >> (k0 & 7)));
  const uint64_t q = (((k << tz0) + base) << 1 | 1) - t;
  return q > kFar ? kFar : uint32_t(q);
}

// The attenuation of a frame, times 8, for an envelope at `level` heard.
// (trem8: the tremolo times 8.)
inline uint16_t att8_of(unsigned level_att, unsigned trem8) {
  const unsigned a = (level_att << 3) + trem8;
  return uint16_t(a > kLevelMax << 3 ? kLevelMax << 3 : a);
}

inline uint16_t mute_flag(const Operator& o, unsigned level_before) {
  return operator_heard(o.stage, level_before) ? 0 : kMuted;
}

// Attenuations of a stretch where the envelope stands at `base` (level, TL
// and key scale level); trem8 is the tremolo times 8, as the row has it. (The
// AVX2 version writes whole runs of 16: the envelope fills its row from left
// to right.)
using AttFill = void (*)(uint16_t* att8, const uint16_t* trem8, unsigned n, unsigned base, bool am, uint16_t mute);

// The most the tremolo adds: tremolo_value at its peak, deep.
constexpr unsigned kTremoloMost = unsigned(kTremoloPositions / 2) >> 2;
static_assert(kTremoloMost == 26, "4.875 dB");

void fill_att_scalar(uint16_t* att8, const uint16_t* trem8, unsigned n, unsigned base, bool am, uint16_t mute) {
  if (am) {
    for (unsigned i = 0; i < n; ++i) {
      const unsigned a = (base << 3) + trem8[i];
      att8[i] = uint16_t((a > kLevelMax << 3 ? kLevelMax << 3 : a) | mute);
    }
  } else {
    const uint16_t a8 = uint16_t(((base > kLevelMax ? kLevelMax : base) << 3) | mute);
    for (unsigned i = 0; i < n; ++i) att8[i] = a8;
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) inline void fill_att_avx2(uint16_t* att8, const uint16_t* trem8, unsigned n, unsigned base,
                                                   bool am, uint16_t mute) {
  unsigned i = 0;
  const __m256i vmute = _mm256_set1_epi16(int16_t(mute));
  // Whole runs of 16, the last one past n into the row's padding or into
  // samples the envelope writes later.
  if (am && base + kTremoloMost <= kLevelMax) {
    // Never clipped: the level and the tremolo added.
    const __m256i vbase = _mm256_set1_epi16(int16_t((base << 3) | mute));
    for (; i < n; i += 16) {
      const __m256i tr = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(trem8 + i));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(att8 + i), _mm256_add_epi16(vbase, tr));
    }
  } else if (am) {
    const __m256i vbase = _mm256_set1_epi16(int16_t((base > kLevelMax ? kLevelMax : base) << 3));
    const __m256i vmax = _mm256_set1_epi16(int16_t(kLevelMax << 3));
    for (; i < n; i += 16) {
      const __m256i tr = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(trem8 + i));
      const __m256i a = _mm256_min_epu16(_mm256_add_epi16(vbase, tr), vmax);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(att8 + i), _mm256_or_si256(a, vmute));
    }
  } else {
    const __m256i a = _mm256_set1_epi16(int16_t(((base > kLevelMax ? kLevelMax : base) << 3) | mute));
    for (; i < n; i += 16) _mm256_storeu_si256(reinterpret_cast<__m256i*>(att8 + i), a);
  }
}
#else
void fill_att_avx2(uint16_t* att8, const uint16_t* trem8, unsigned n, unsigned base, bool am, uint16_t mute) {
  fill_att_scalar(att8, trem8, n, base, am, mute);
}
#endif

// A low rate's steps in a stretch from the one after frame `at` (k its
// counter value's multiple, see slow_step_in): the next is the next k whose
// bit is set in `steps`, 2 << (11 - rate_hi) frames apart for each k.
struct SlowSteps {
  uint32_t at;
  uint64_t k;
  unsigned steps;
  unsigned k_shift;
  void next() {
    const unsigned gap = unsigned(__builtin_ctz(steps >> ((k & 7) + 1))) + 1;
    k += gap;
    at += gap << k_shift;
  }
};

#if defined(__x86_64__) && defined(__GNUC__)
// The row of a low rate's linear course from frame i (level `level`; st
// its steps, but for the next one), its steps counted rather than walked:
// to the frame of the step that ends it (returns the frame after it, `ends`
// set), or to n (st.at then a frame at or after n with no step between).
// trem8: zeros where the operator has no tremolo. Sixteen frames at a time,
// the last run past the end into entries written later, or the padding.
//
// The steps taken before frame j, counted from a counter value a (a
// multiple of 2^(t + 3), t = 11 - rate_hi, where the pattern of k starts
// again) with r = C(j) - 1 - a for the counter C(j) = ((eg0 + j) >> 1) -
// eg_base: the k up to K = r >> t that are odd, (r + 2^t) >> (t + 1); 2 mod
// 4 (rate bit 1), (r + 2^(t + 1)) >> (t + 2); 4 mod 8 (bit 0), (r + 2^(t +
// 2)) >> (t + 3). With both bits, those are the k up to K but the multiples
// of 8, K - (r >> (t + 3)); with bit 1 alone, all but the multiples of 4,
// K - (r >> (t + 2)). Times 8 as the row has them, from 8r: each shift
// right one less, the low three bits cleared. A stretch spans at most 512
// counts, so 8r fits in 16 bits for t up to 9. (kLo: the rate's low bits,
// lo.)
constexpr unsigned kCountedSlowest = 9;
template <unsigned kLo>
__attribute__((target("avx2"))) unsigned linear_slow_rows_avx2(uint16_t* att8, const uint16_t* trem8, unsigned i,
                                                               unsigned n, unsigned& level, unsigned base,
                                                               unsigned limit, uint32_t eg0, uint32_t eg_base,
                                                               unsigned rate_hi, SlowSteps& st, bool& ends) {
  constexpr unsigned lo = kLo;
  const unsigned t = 11 - rate_hi;
  const int32_t c_i = int32_t(((eg0 + i) >> 1) - eg_base);
  const int32_t a = ((c_i - 1) >> (t + 3)) * (int32_t(1) << (t + 3));
  const unsigned p = eg0 & 1;
  const int32_t r0 = int32_t(eg0 >> 1) - int32_t(eg_base) - 1 - a;  // r at frame j: r0 + ((p + j) >> 1)
  const auto count_at = [&](unsigned j) {
    const unsigned r = unsigned(r0 + int32_t((p + j) >> 1));
    return ((r + (1u << t)) >> (t + 1)) + ((lo & 2) ? (r + (2u << t)) >> (t + 2) : 0) +
           ((lo & 1) ? (r + (4u << t)) >> (t + 3) : 0);
  };
  const unsigned before = count_at(i);
  const unsigned taken = count_at(n) - before;
  unsigned end = n;
  ends = taken >= limit - level;
  if (ends) {
    st.at = i + slow_step_in(eg0 + i, eg_base, rate_hi, lo, st.k);
    for (unsigned m = limit - level; m > 1; --m) st.next();
    end = st.at + 1;
  } else {
    st.at = n + slow_step_in(eg0 + n, eg_base, rate_hi, lo, st.k);
  }
  const __m256i lane = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m256i r8 = _mm256_slli_epi16(
      _mm256_add_epi16(_mm256_set1_epi16(int16_t(r0)),
                       _mm256_srli_epi16(_mm256_add_epi16(_mm256_set1_epi16(int16_t(i + p)), lane), 1)),
      3);
  // The two counts for the rate's low bits: the steps are first - second
  // (lo 2 and 3) or first + second (lo 1), or the first alone (lo 0).
  constexpr bool kAll = kLo >= 2;
  const __m128i s1 = _mm_cvtsi32_si128(int(kAll ? t : t + 1));
  const __m128i s2 = _mm_cvtsi32_si128(int(kLo == 3 || kLo == 1 ? t + 3 : t + 2));
  if constexpr (!kAll) r8 = _mm256_add_epi16(r8, _mm256_set1_epi16(int16_t(8u << t)));
  const __m256i second_half = _mm256_set1_epi16(int16_t(kLo == 1 ? 24u << t : 0));
  const __m256i low3 = _mm256_set1_epi16(int16_t(~7));
  // The level and TL at frame i, less the steps counted before it, times 8.
  const __m256i off = _mm256_set1_epi16(int16_t((level + base - before) << 3));
  const __m256i vmax = _mm256_set1_epi16(int16_t(kLevelMax << 3));
  const __m256i step = _mm256_set1_epi16(64);  // 16 frames: 8 counts, times 8
  for (unsigned j = i; j < end; j += 16) {
    __m256i v = _mm256_and_si256(_mm256_srl_epi16(r8, s1), low3);
    if constexpr (kLo == 1) {
      v = _mm256_add_epi16(v, _mm256_and_si256(_mm256_srl_epi16(_mm256_add_epi16(r8, second_half), s2), low3));
    } else if constexpr (kAll) {
      v = _mm256_sub_epi16(v, _mm256_and_si256(_mm256_srl_epi16(r8, s2), low3));
    }
    v = _mm256_add_epi16(_mm256_add_epi16(v, off), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(trem8 + j)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(att8 + j), _mm256_min_epu16(v, vmax));
    r8 = _mm256_add_epi16(r8, step);
  }
  level = ends ? limit : level + taken;
  return end;
}
using LinearSlowRows = unsigned (*)(uint16_t* att8, const uint16_t* trem8, unsigned i, unsigned n, unsigned& level,
                                    unsigned base, unsigned limit, uint32_t eg0, uint32_t eg_base, unsigned rate_hi,
                                    SlowSteps& st, bool& ends);
constexpr LinearSlowRows kLinearSlowRows[4] = {linear_slow_rows_avx2<0>, linear_slow_rows_avx2<1>,
                                               linear_slow_rows_avx2<2>, linear_slow_rows_avx2<3>};
#endif

// Notes that the level stands still from frame `from` to before `next`.
inline void envelope_note(Operator& o, uint32_t eg_base, uint32_t from, uint32_t next) {
  o.env_key = envelope_key(o);
  o.env_base = eg_base;
  o.env_from = from;
  o.env_next = next;
}

// An operator's attenuation row for the n frames of a stretch from envelope
// clock eg0 (the counter reads (t >> 1) - eg_base in it), advancing its
// envelope, which no note says stands still over them. trem8 holds each
// frame's tremolo times 8, as the rows add it. (avx2: the processor has it.)
void envelope_block(Operator& o, uint32_t eg0, uint32_t eg_base, unsigned n, const uint16_t* trem8, uint16_t* att8,
                    bool avx2) {
  const AttFill fill = avx2 ? fill_att_avx2 : fill_att_scalar;
  static const uint16_t kNoTremolo[kFar + kAttRowPad] = {};
  const uint16_t* am_trem8 = o.am ? trem8 : kNoTremolo;
  o.env_key = 0;
  unsigned i = 0;
  while (i < n) {
    const EnvelopeCourse k = envelope_course(o);
    if (k.course == Course::kFrame) {
      bool restart;
      const unsigned level = o.level;
      const unsigned att = envelope_generate(o, trem8[i] >> 3, envelope_clock(eg0 + i), restart);
      att8[i] = uint16_t((att << 3) | mute_flag(o, level));
      ++i;
      continue;
    }
    if (k.course == Course::kStill) {
      fill(att8 + i, trem8 + i, n - i, o.level + o.base_att, o.am, mute_flag(o, o.level));
      envelope_note(o, eg_base, eg0 + n, UINT32_MAX);
      return;
    }
    // Stepping, heard (in its attack, or below off), until the course ends.
    unsigned level = o.level;
    const unsigned base = o.base_att;
    const bool linear = k.course == Course::kLinear;
    if (k.rate_hi >= 12) {
      // Fast rates step on most frames, by amounts that repeat every 8.
      uint8_t shift[8];
      for (unsigned j = 0; j < 8; ++j) shift[j] = uint8_t(envelope_step(k.rate_hi, k.rate_lo, stretch_clock(eg0 + i + j, eg_base)));
      unsigned j = 0;
      if (linear) {
        uint8_t inc[8];
        for (unsigned m = 0; m < 8; ++m) inc[m] = uint8_t(shift[m] ? 1u << (shift[m] - 1) : 0);
        for (; i < n && level < k.limit; ++i, j = (j + 1) & 7) {
          att8[i] = att8_of(level + base, am_trem8[i]);
          level += inc[j];
        }
      } else {
        for (; i < n && level != 0; ++i, j = (j + 1) & 7) {
          att8[i] = att8_of(level + base, am_trem8[i]);
          if (shift[j]) level = unsigned(int(level) + (~int(level) >> (4 - shift[j]))) & kLevelMax;
        }
      }
    } else {
      // Low rates step by 1 (by an eighth in the attack) on a few frames,
      // 2 << (11 - rate_hi) frames apart for each k between them.
      SlowSteps st;
      st.steps = slow_steps(k.rate_lo);
      st.k_shift = 12 - k.rate_hi;
      bool ends = false;
#if defined(__x86_64__) && defined(__GNUC__)
      if (avx2 && linear && k.rate_hi + kCountedSlowest >= 11) {
        i = kLinearSlowRows[k.rate_lo](att8, am_trem8, i, n, level, base, k.limit, eg0, eg_base, k.rate_hi, st,
                                       ends);
      } else
#endif
      {
        st.at = i + slow_step_in(eg0 + i, eg_base, k.rate_hi, k.rate_lo, st.k);  // the next step's frame
        while (st.at < n) {
          fill(att8 + i, trem8 + i, st.at + 1 - i, level + base, o.am, 0);
          i = st.at + 1;
          if (linear) {
            ends = ++level >= k.limit;
          } else {
            level = unsigned(int(level) + (~int(level) >> 3)) & kLevelMax;
            ends = level == 0;
          }
          if (ends) break;
          st.next();
        }
        if (!ends) {
          fill(att8 + i, trem8 + i, n - i, level + base, o.am, 0);
          i = n;
        }
      }
      if (!ends) {
        o.level = uint16_t(level);
        envelope_note(o, eg_base, eg0 + n, eg0 + st.at);
        return;
      }
    }
    o.level = uint16_t(level);
  }
}

// Each operator's row; a level noted as standing still over the whole
// stretch is one fill (inlined: most envelopes of a stretch are noted, and
// their fill is a few stores).
template <bool kAvx2>
[[gnu::always_inline]] inline void envelope_rows(Operator* op, int channels, uint32_t eg0, uint32_t eg_base, unsigned n,
                                                 const uint16_t* trem8, uint16_t* const* att8) {
  for (int k = 0; k < 2 * channels; ++k) {
    Operator& o = op[k];
    if (envelope_noted_still(o, eg0, eg_base, n)) {
      if constexpr (kAvx2) {
        fill_att_avx2(att8[k], trem8, n, o.level + o.base_att, o.am, mute_flag(o, o.level));
      } else {
        fill_att_scalar(att8[k], trem8, n, o.level + o.base_att, o.am, mute_flag(o, o.level));
      }
    } else {
      envelope_block(o, eg0, eg_base, n, trem8, att8[k], kAvx2);
    }
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void envelope_rows_avx2(Operator* op, int channels, uint32_t eg0, uint32_t eg_base,
                                                        unsigned n, const uint16_t* trem8, uint16_t* const* att8) {
  envelope_rows<true>(op, channels, eg0, eg_base, n, trem8, att8);
}
#endif

}  // namespace

void envelope_blocks(Operator* op, int channels, uint32_t eg0, uint32_t eg_base, unsigned n, const uint16_t* trem8,
                     uint16_t* const* att8, bool avx2) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (avx2) {
    envelope_rows_avx2(op, channels, eg0, eg_base, n, trem8, att8);
    return;
  }
#else
  (void)avx2;
#endif
  envelope_rows<false>(op, channels, eg0, eg_base, n, trem8, att8);
}

}  // namespace velda::chip::detail

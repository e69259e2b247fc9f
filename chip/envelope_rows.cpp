// The envelope side of a stretch: each operator's attenuation row, its
// envelope advanced only in the frames where it can change.
#include "chip/envelope_rows.h"

#include "chip/blocks.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace velda::chip::detail {
namespace {

// Longer than any stretch.
constexpr uint32_t kFar = 1u << kVibratoShift;

// Frames from envelope clock t on over which the envelope does nothing: no
// key-on, no stage change and no step, so its level and attenuation stay.
// Returns 0 when the envelope must be clocked at t, kFar for the whole
// stretch. In the stretch the counter reads (t >> 1) - base.
inline uint32_t envelope_quiet(const Operator& o, uint32_t t, uint32_t base) {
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
    if (off) return o.level == kLevelMax ? kFar : 0;
  }
  if (!reg_rate) return kFar;
  const unsigned rate = (reg_rate << 2) + o.ks;
  unsigned rate_hi = rate >> 2;
  if (rate_hi > 15) rate_hi = 15;
  if (o.stage == kAttack && rate_hi == 15) return kFar;  // no steps but the instant one
  if (rate_hi >= 12) return 0;
  // Low rates step on odd frames whose counter value c has 11 - rate_hi
  // trailing zeros, or one more (rate bit 1) or two more (bit 0).
  const unsigned lo = rate & 3;
  const unsigned tz0 = 11 - rate_hi;
  const uint64_t step = uint64_t(1) << tz0;
  const uint64_t c0 = ((uint64_t(t) | 1) >> 1) - base;
  uint64_t c = (c0 + step - 1) & ~(step - 1);
  for (;; c += step) {
    const unsigned tz = unsigned(__builtin_ctzll(c | (uint64_t(1) << 40)));
    if (tz == tz0 || (tz == tz0 + 1 && (lo & 2)) || (tz == tz0 + 2 && (lo & 1))) break;
    if (c - c0 > 2 * kFar) break;  // far enough
  }
  const uint64_t t_step = ((c + base) << 1) | 1;
  const uint64_t q = t_step - t;
  return q > kFar ? kFar : uint32_t(q);
}

inline uint16_t mute_flag(const Operator& o, unsigned level_before) {
  return operator_heard(o.stage, level_before) ? 0 : kMuted;
}

// Attenuations of a stretch where the envelope stands at `base` (level, TL
// and key scale level). (The AVX2 version writes whole runs of 16: the
// envelope fills its row from left to right.)
using AttFill = void (*)(uint16_t* att8, const uint8_t* trem, unsigned n, unsigned base, bool am, uint16_t mute);

void fill_att_scalar(uint16_t* att8, const uint8_t* trem, unsigned n, unsigned base, bool am, uint16_t mute) {
  if (am) {
    for (unsigned i = 0; i < n; ++i) {
      const unsigned a = base + trem[i];
      att8[i] = uint16_t(((a > kLevelMax ? kLevelMax : a) << 3) | mute);
    }
  } else {
    const uint16_t a8 = uint16_t(((base > kLevelMax ? kLevelMax : base) << 3) | mute);
    for (unsigned i = 0; i < n; ++i) att8[i] = a8;
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void fill_att_avx2(uint16_t* att8, const uint8_t* trem, unsigned n, unsigned base,
                                                   bool am, uint16_t mute) {
  unsigned i = 0;
  const __m256i vmute = _mm256_set1_epi16(int16_t(mute));
  const __m256i vbase = _mm256_set1_epi16(int16_t(base > kLevelMax ? kLevelMax : base));
  const __m256i vmax = _mm256_set1_epi16(int16_t(kLevelMax));
  // Whole runs of 16, the last one past n into the row's padding or into
  // samples the envelope writes later.
  if (am) {
    for (; i < n; i += 16) {
      const __m256i tr = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(trem + i)));
      const __m256i a = _mm256_min_epu16(_mm256_add_epi16(vbase, tr), vmax);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(att8 + i), _mm256_or_si256(_mm256_slli_epi16(a, 3), vmute));
    }
  } else {
    const __m256i a = _mm256_or_si256(_mm256_slli_epi16(vbase, 3), vmute);
    for (; i < n; i += 16) _mm256_storeu_si256(reinterpret_cast<__m256i*>(att8 + i), a);
  }
}
#else
void fill_att_avx2(uint16_t* att8, const uint8_t* trem, unsigned n, unsigned base, bool am, uint16_t mute) {
  fill_att_scalar(att8, trem, n, base, am, mute);
}
#endif

}  // namespace

void envelope_block(Operator& o, uint32_t eg0, uint32_t eg_base, unsigned n, const uint8_t* trem, uint16_t* att8,
                    bool avx2) {
  const AttFill fill = avx2 ? fill_att_avx2 : fill_att_scalar;
  unsigned i = 0;
  while (i < n) {
    const uint32_t q = envelope_quiet(o, eg0 + i, eg_base);
    if (q == 0) {
      bool restart;
      const unsigned level = o.level;
      const unsigned att = envelope_generate(o, trem[i], envelope_clock(eg0 + i), restart);
      att8[i] = uint16_t((att << 3) | mute_flag(o, level));
      ++i;
      continue;
    }
    const unsigned end = (q >= n - i) ? n : i + q;
    fill(att8 + i, trem + i, end - i, o.level + o.base_att, o.am, mute_flag(o, o.level));
    i = end;
  }
}

}  // namespace velda::chip::detail

// Float samples as 16 bits, the one conversion every 16-bit output uses (the
// encoders' files, the library's buffers), so that they agree to the sample.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace velda::output {

// A float sample as 16 bits, as libsndfile makes them: scaled to 32 bits in
// single precision, clipped, rounded to nearest, the top 16 bits kept (the
// low part dropped towards minus infinity). An int16 value v given as
// v / 32768 comes back as v.
inline int16_t to_int16(float sample) {
  if (std::isnan(sample)) return 0;
  float scaled = sample * 2147483648.0f;
  if (double(scaled) >= 2147483647.0) return 32767;
  if (double(scaled) <= -2147483648.0) return -32768;
  return static_cast<int16_t>(static_cast<int32_t>(std::lrintf(scaled)) >> 16);
}

// The same for `count` samples, four at a time where the machine has SSE2
// (the same rounding: both round in the current mode, to nearest).
inline void to_int16(const float* in, int16_t* out, size_t count) {
  size_t i = 0;
#ifdef __SSE2__
  const __m128 scale = _mm_set1_ps(2147483648.0f);
  const __m128i top = _mm_set1_epi32(32767);
  for (; i + 8 <= count; i += 8) {
    __m128i half[2];
    for (int h = 0; h < 2; ++h) {
      __m128 v = _mm_loadu_ps(in + i + 4 * h);
      __m128 scaled = _mm_mul_ps(v, scale);
      // Beyond the top: the conversion gives 80000000h, which is right
      // for the bottom only.
      __m128i high = _mm_castps_si128(_mm_cmpge_ps(scaled, scale));
      __m128i nan = _mm_castps_si128(_mm_cmpunord_ps(v, v));
      __m128i r = _mm_srai_epi32(_mm_cvtps_epi32(scaled), 16);
      r = _mm_or_si128(_mm_andnot_si128(high, r), _mm_and_si128(high, top));
      half[h] = _mm_andnot_si128(nan, r);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(half[0], half[1]));
  }
#endif
  for (; i < count; ++i) out[i] = to_int16(in[i]);
}

}  // namespace velda::output

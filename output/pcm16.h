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

#ifdef __SSE2__
namespace detail {
// Four samples as to_int16 makes them, in 32-bit lanes (the same rounding:
// both round in the current mode, to nearest).
inline __m128i to_int16_x4(const float* in) {
  const __m128 scale = _mm_set1_ps(2147483648.0f);
  __m128 v = _mm_loadu_ps(in);
  __m128 scaled = _mm_mul_ps(v, scale);
  // Beyond the top: the conversion gives 80000000h, which is right for the
  // bottom only.
  __m128i high = _mm_castps_si128(_mm_cmpge_ps(scaled, scale));
  __m128i nan = _mm_castps_si128(_mm_cmpunord_ps(v, v));
  __m128i r = _mm_srai_epi32(_mm_cvtps_epi32(scaled), 16);
  r = _mm_or_si128(_mm_andnot_si128(high, r), _mm_and_si128(high, _mm_set1_epi32(32767)));
  return _mm_andnot_si128(nan, r);
}
}  // namespace detail
#endif

// The same for `count` samples, eight at a time where the machine has SSE2.
inline void to_int16(const float* in, int16_t* out, size_t count) {
  size_t i = 0;
#ifdef __SSE2__
  for (; i + 8 <= count; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_packs_epi32(detail::to_int16_x4(in + i), detail::to_int16_x4(in + i + 4)));
#endif
  for (; i < count; ++i) out[i] = to_int16(in[i]);
}

// The same values in 32-bit integers (what libFLAC takes).
inline void to_int16(const float* in, int32_t* out, size_t count) {
  size_t i = 0;
#ifdef __SSE2__
  for (; i + 4 <= count; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), detail::to_int16_x4(in + i));
#endif
  for (; i < count; ++i) out[i] = to_int16(in[i]);
}

}  // namespace velda::output

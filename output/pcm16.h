// Float samples as 16 bits, the one conversion every 16-bit output uses (the
// encoders' files, the library's buffers), so that they agree to the sample.
#pragma once

#include <cmath>
#include <cstdint>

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

}  // namespace velda::output

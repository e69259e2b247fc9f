// One side of chip_ab: the dense stream rendered by the chip this file is
// built with (chip_ab.sh builds it twice, each time with that chip's sources
// and its namespace renamed, and names the function CHIP_AB_SIDE).
#include "dense_stream.h"

#ifndef CHIP_AB_SIDE
#error "built by bench/chip_ab.sh"
#endif

// One render of the whole stream in calls of at most `chunk` samples: the
// CPU seconds it took, and its checksum.
double CHIP_AB_SIDE(uint32_t chunk, bool tap, uint64_t* check) {
  static const uint32_t samples = uint32_t(60 * kChipRate);
  static const std::vector<Write> stream = dense_stream(samples);
  static std::vector<int16_t> buf(samples);
  const double c0 = thread_cpu_seconds();
  const uint32_t peaks = render(stream, samples, buf, chunk, tap);
  const double c1 = thread_cpu_seconds();
  *check = checksum(peaks, buf);
  return c1 - c0;
}

// How many times faster than real time the YM3812 model renders a dense
// stream: all nine channels keyed, varied instruments, notes changing several
// times a second, tremolo and vibrato on.
//
//   chip_bench [seconds]      (default 60 seconds of chip time)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "bench/dense_stream.h"

namespace {

constexpr int kRepeats = 15;

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  if (!(seconds > 0.0 && seconds <= 3600.0)) {
    std::fprintf(stderr, "chip_bench: seconds must be in (0, 3600]\n");
    return 1;
  }
  const uint32_t samples = uint32_t(seconds * kChipRate);
  const std::vector<Write> stream = dense_stream(samples);
  std::vector<int16_t> buf(samples);

  // Wall-clock time and this thread's CPU time (which other processes on a
  // busy machine do not inflate); the best of several runs of each. Only the
  // chip is timed (its writes and generate() calls); the checksum of each
  // run is taken after.
  struct Result {
    double wall = 1e30, cpu = 1e30;
    uint64_t check = 0;
  };
  auto measure = [&](uint32_t chunk, bool tap = false) {
    Result r;
    for (int rep = 0; rep < kRepeats; ++rep) {
      const double c0 = thread_cpu_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      const uint32_t peaks = render(stream, samples, buf, chunk, tap);
      const auto t1 = std::chrono::steady_clock::now();
      const double c1 = thread_cpu_seconds();
      r.check = checksum(peaks, buf);
      r.wall = std::min(r.wall, std::chrono::duration<double>(t1 - t0).count());
      r.cpu = std::min(r.cpu, c1 - c0);
    }
    return r;
  };
  const Result whole = measure(UINT32_MAX);
  const Result live = measure(256);  // as a live audio path asks for it
  const Result single = measure(1);  // one sample a call, as an emulated bus that reads the chip between writes
  const Result metered = measure(256, true);  // a live path with level meters
  size_t nonzero = 0;
  for (int16_t v : buf) nonzero += v != 0;
  std::printf("dense 9-voice stream: %.1f s of chip time, %zu register writes, %.1f%% non-zero samples\n", seconds,
              stream.size(), 100.0 * double(nonzero) / double(samples));
  std::printf("best of %d: %.4f s wall, %.4f s CPU to render (checksum %016llx)\n", kRepeats, whole.wall, whole.cpu,
              (unsigned long long)whole.check);
  std::printf("%.0f x real time (wall clock), %.0f x real time (CPU time), one core\n", seconds / whole.wall,
              seconds / whole.cpu);
  std::printf("in generate() calls of 256 samples: %.0f x real time (CPU time)%s\n", seconds / live.cpu,
              live.check == whole.check ? "" : "  OUTPUT DIFFERS");
  std::printf("in generate() calls of 1 sample: %.0f x real time (CPU time)%s\n", seconds / single.cpu,
              single.check == whole.check ? "" : "  OUTPUT DIFFERS");
  std::printf("in generate() calls of 256 samples with a level tap: %.0f x real time (CPU time)\n",
              seconds / metered.cpu);
  return 0;
}

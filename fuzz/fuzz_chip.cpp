// The chip's fast paths against its definition. Register writes at times the
// input gives are rendered twice: by Ym3812, in generate() calls of the sizes
// the input asks for (its stretches, the stretch rendered ahead for short
// calls, the level tap switched on and off, resets), and frame by frame
// alone. Every sample, the levels and the status byte must agree.
//
// Input: a flags byte, then records of three bytes [gap][register][value]:
//   gap 00h-BFh      that many samples, then the write
//   gap C0h-FDh      (gap - BFh) x 64 samples, then the write
//   gap FEh          the level tap switched on or off (no write)
//   gap FFh          the chip's reset (no write)
// Flags: low three bits, how the samples are split into calls (one call, ones,
// sixteens, 256s, a cycle of odd sizes, or sizes drawn from the input); bit 3,
// the tap on from the start. At most kMostSamples are rendered, then a tail.
#include <cstdint>
#include <cstring>

#include "chip/frame.h"
#include "chip/registers.h"
#include "chip/tables.h"
#include "chip/timers.h"
#include "chip/ym3812.h"
#include "fuzz/fuzz_util.h"

using namespace velda::chip;

namespace {

constexpr size_t kMostSamples = 1u << 14;
constexpr size_t kTail = 2000;  // after the last write: long stretches and the ahead path's doubling
constexpr size_t kCall = 4096;  // the largest call

struct Pair {
  Ym3812 fast;
  detail::State ref{};
  bool tap = false;
  Ym3812::Levels fast_levels{}, ref_levels{};
  int16_t a[kCall], b[kCall];

  Pair() {
    ref.tab = &detail::tables();
    detail::registers_power_on(ref);
  }

  void generate(size_t n) {
    fast.generate(a, n);
    detail::frames_generate(ref, b, n, tap ? &ref_levels : nullptr);
    FUZZ_CHECK(std::memcmp(a, b, n * sizeof a[0]) == 0);
    FUZZ_CHECK(fast.read_status() == detail::status_read(ref));
    if (tap) {
      FUZZ_CHECK(std::memcmp(&fast_levels, &ref_levels, sizeof fast_levels) == 0);
    }
  }

  void set_tap(bool on) {
    tap = on;
    fast_levels = ref_levels = Ym3812::Levels{};
    fast.set_levels(on ? &fast_levels : nullptr);
  }
};

// Splits `n` samples into calls as the flags say.
struct Calls {
  unsigned policy;
  uint32_t rng;
  unsigned step = 0;

  size_t next(size_t left) {
    static constexpr size_t kCycle[] = {1, 3, 7, 16, 2, 64, 5, 256, 1, 1, 31, 1000};
    size_t n;
    switch (policy) {
      case 0: n = kCall; break;
      case 1: n = 1; break;
      case 2: n = 16; break;
      case 3: n = 256; break;
      case 4: n = kCycle[step++ % (sizeof kCycle / sizeof kCycle[0])]; break;
      default:
        rng = rng * 1103515245u + 12345u;
        n = 1 + ((rng >> 16) % (policy == 5 ? 8 : policy == 6 ? 300 : kCall));
        break;
    }
    return n < left ? n : left;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Pair p;
  Calls calls{data[0] & 7u, 0x9e3779b9u ^ uint32_t(size)};
  p.set_tap((data[0] & 8) != 0);
  size_t rendered = 0;
  const auto render = [&](size_t n) {
    while (n > 0) {
      const size_t k = calls.next(n);
      p.generate(k);
      n -= k;
      rendered += k;
    }
  };
  for (size_t i = 1; i + 3 <= size && rendered < kMostSamples; i += 3) {
    const uint8_t gap = data[i], reg = data[i + 1], value = data[i + 2];
    if (gap == 0xfe) {
      p.set_tap(!p.tap);
      continue;
    }
    if (gap == 0xff) {
      p.fast.reset();
      detail::registers_reset(p.ref);
      continue;
    }
    render(gap < 0xc0 ? gap : size_t(gap - 0xbf) * 64);
    p.fast.write(reg, value);
    detail::registers_write(p.ref, reg, value);
  }
  render(kTail);
  return 0;
}

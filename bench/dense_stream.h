// The dense stream chip_bench renders, and its render loop: all nine
// channels keyed, varied instruments, notes changing several times a second,
// tremolo and vibrato on. Shared by chip_bench and chip_ab (which builds it
// once for each of two chips, so everything here has internal linkage).
#pragma once

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <vector>

#include "chip/ym3812.h"

namespace {

struct Write {
  uint32_t sample;
  uint8_t reg;
  uint8_t value;
};

constexpr double kChipRate = double(velda::chip::Ym3812::kMasterClock) / velda::chip::Ym3812::kClocksPerSample;
constexpr uint8_t kOperatorOffset[9] = {0x00, 0x01, 0x02, 0x08, 0x09, 0x0a, 0x10, 0x11, 0x12};

struct Rng {
  uint32_t s = 0x12345678;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

void program_instrument(std::vector<Write>& w, uint32_t t, int ch, Rng& r) {
  const uint8_t mod = kOperatorOffset[ch], car = uint8_t(mod + 3);
  for (uint8_t op : {mod, car}) {
    // AM and VIB on, sustained envelopes on half of them, varied multipliers.
    const uint8_t flags = uint8_t(0xc0 | (r.below(2) << 5) | (r.below(2) << 4) | r.below(16));
    w.push_back({t, uint8_t(0x20 + op), flags});
    w.push_back({t, uint8_t(0x40 + op), uint8_t((r.below(4) << 6) | (op == car ? r.below(16) : 8 + r.below(40)))});
    w.push_back({t, uint8_t(0x60 + op), uint8_t(((9 + r.below(7)) << 4) | (1 + r.below(8)))});
    w.push_back({t, uint8_t(0x80 + op), uint8_t((r.below(12) << 4) | (2 + r.below(10)))});
    w.push_back({t, uint8_t(0xe0 + op), uint8_t(r.below(4))});
  }
  w.push_back({t, uint8_t(0xc0 + ch), uint8_t((r.below(8) << 1) | r.below(2))});
}

std::vector<Write> dense_stream(uint32_t samples) {
  std::vector<Write> w;
  Rng r;
  w.push_back({0, 0x01, 0x20});  // waveforms on
  w.push_back({0, 0xbd, 0xc0});  // deep tremolo and vibrato
  uint32_t next_note[9];
  for (int ch = 0; ch < 9; ++ch) {
    program_instrument(w, 0, ch, r);
    next_note[ch] = r.below(2000);
  }
  // Each channel changes note every 0.1-0.3 s, and instrument every few notes.
  // The new note is keyed 2 samples after the key-off and the instrument, as
  // a player's writes come: a key-off and key-on in the same sample reach
  // the operators together and retrigger nothing.
  for (int ch = 0; ch < 9; ++ch) {
    for (uint32_t t = next_note[ch]; t + 2 < samples; t += 5000 + r.below(10000)) {
      w.push_back({t, uint8_t(0xb0 + ch), 0x00});
      if (r.below(4) == 0) program_instrument(w, t, ch, r);
      const uint16_t fnum = uint16_t(0x150 + r.below(0x150));
      const uint8_t block = uint8_t(2 + r.below(4));
      w.push_back({t + 2, uint8_t(0xa0 + ch), uint8_t(fnum & 0xff)});
      w.push_back({t + 2, uint8_t(0xb0 + ch), uint8_t(0x20 | (block << 2) | (fnum >> 8))});
    }
  }
  std::stable_sort(w.begin(), w.end(), [](const Write& a, const Write& b) { return a.sample < b.sample; });
  return w;
}

// Renders the stream into `buf` in generate() calls of at most `chunk`
// samples (and split at every write), with a level tap read and cleared after
// each call if `tap` (as a player's meters); returns the sum of the tap's
// peaks (0 without one).
uint32_t render(const std::vector<Write>& w, uint32_t samples, std::vector<int16_t>& buf, uint32_t chunk,
                bool tap = false) {
  velda::chip::Ym3812 chip;
  velda::chip::Ym3812::Levels levels{};
  uint32_t peaks = 0;
  if (tap) chip.set_levels(&levels);
  uint32_t now = 0;
  size_t i = 0;
  while (now < samples) {
    while (i < w.size() && w[i].sample <= now) {
      chip.write(w[i].reg, w[i].value);
      ++i;
    }
    uint32_t until = i < w.size() ? std::min(w[i].sample, samples) : samples;
    if (until - now > chunk) until = now + chunk;
    chip.generate(buf.data() + now, until - now);
    if (tap) {
      for (uint16_t v : levels.channel) peaks += v;
      levels = {};
    }
    now = until;
  }
  return peaks;
}

// A checksum of a render, so the work cannot be dropped and calls of any
// size can be compared; computed outside the timed region.
uint64_t checksum(uint32_t peaks, const std::vector<int16_t>& buf) {
  uint64_t sum = peaks;
  for (int16_t v : buf) sum = sum * 31 + uint16_t(v);
  return sum;
}

double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

}  // namespace

/*
 * Sets up a chip state, plays single notes on it and measures the resulting samples. sine_voice
 * configures a channel, key_on starts it, and run returns output that skip would discard. Register
 * writes can stay pending, so settle generates samples until none are left.
 */
#include "chip_test_util.h"

#include <algorithm>
#include <cstdlib>

namespace velda::chip::test {

TestChip::TestChip() {
  s.tab = &detail::tables();
  detail::registers_power_on(s);
}

std::vector<int16_t> TestChip::run(size_t n) {
  std::vector<int16_t> out(n);
  detail::stretch_generate(s, out.data(), n, nullptr);
  return out;
}

void TestChip::skip(size_t n) {
  std::vector<int16_t> out(n);
  detail::stretch_generate(s, out.data(), n, nullptr);
}

void TestChip::settle() {
  while (detail::writes_pending(s)) skip(1);
}

void TestChip::sine_voice(int c, uint8_t carrier_tl) {
  const uint8_t offs[9] = {0x00, 0x01, 0x02, 0x08, 0x09, 0x0a, 0x10, 0x11, 0x12};
  const uint8_t m = offs[c], k = uint8_t(m + 3);
  write(uint8_t(0x20 + m), 0x21);
  write(uint8_t(0x20 + k), 0x21);  // sustained, MULT 1
  write(uint8_t(0x40 + m), 0x3f);
  write(uint8_t(0x40 + k), carrier_tl);
  write(uint8_t(0x60 + m), 0x00);  // never attacks: stays silent
  write(uint8_t(0x60 + k), 0xf0);
  write(uint8_t(0x80 + m), 0x0f);
  write(uint8_t(0x80 + k), 0x0f);
  // Additive: a silent modulator still outputs -1 in its negative half, which
  // would move an FM carrier's phase.
  write(uint8_t(0xc0 + c), 0x01);
}

void TestChip::key_on(int c, uint16_t fnum, uint8_t block) {
  settle();
  fnum_[c] = fnum;
  block_[c] = block;
  write(uint8_t(0xa0 + c), uint8_t(fnum & 0xff));
  // fnum must stay below 1024 and block below 8, or they spill into other bits. For 0x244 in block
  // 4 the writes are 0x44 and 0x32.
  write(uint8_t(0xb0 + c), uint8_t(0x20 | (block << 2) | (fnum >> 8)));
}

void TestChip::key_off(int c) {
  // Pitch bits share this register with the key bit, so key_on's saved values are rewritten to
  // hold the pitch during release.
  write(uint8_t(0xb0 + c), uint8_t((block_[c] << 2) | (fnum_[c] >> 8)));
}

double measure_frequency(const std::vector<int16_t>& x) {
  double first = -1, last = -1;
  long count = 0;
  for (size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      // Interpolates between samples: -3 then 1 crosses 0.75 of the way.
      const double t = double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]);
      if (first < 0) {
        first = t;
      } else {
        // The first crossing is not counted, so count is whole periods.
        ++count;
      }
      last = t;
    }
  }
  if (count == 0) return 0.0;
  return count * kRate / (last - first);
}

int peak(const std::vector<int16_t>& x, size_t from, size_t to) {
  int p = 0;
  // Widening before abs lets -32768 give 32768.
  for (size_t i = from; i < std::min(to, x.size()); ++i) p = std::max(p, std::abs(int(x[i])));
  return p;
}

}  // namespace velda::chip::test

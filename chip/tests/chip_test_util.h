// Test helpers: a chip whose internal state the tests can read, and
// measurements taken from its output.
#pragma once

#include <cstdint>
#include <vector>

#include "chip/opl2_state.h"
#include "chip/registers.h"
#include "chip/frame.h"
#include "chip/stretch.h"

namespace velda::chip::test {

constexpr double kRate = 3579545.0 / 72.0;

struct TestChip {
  detail::State s;
  TestChip();
  void write(uint8_t reg, uint8_t value) { detail::registers_write(s, reg, value); }
  std::vector<int16_t> run(size_t n);
  void skip(size_t n);
  // A plain sine voice on channel c: modulator silent, carrier at TL
  // `carrier_tl`, instant attack, sustained, no decay, additive connection.
  void sine_voice(int c, uint8_t carrier_tl = 0);
  // Runs the chip until every write made has reached its slots (at most two
  // samples), as the writes of an instrument have before its key-on.
  void settle();
  // Settles, then keys channel c on.
  void key_on(int c, uint16_t fnum, uint8_t block);
  void key_off(int c);
  const detail::Operator& carrier(int c) const { return s.op[detail::carrier_of(c)]; }
  const detail::Operator& modulator(int c) const { return s.op[detail::modulator_of(c)]; }

 private:
  uint16_t fnum_[9] = {};
  uint8_t block_[9] = {};
};

// Frequency from the rising zero crossings (interpolated) of a signal.
double measure_frequency(const std::vector<int16_t>& x);
// Largest absolute value.
int peak(const std::vector<int16_t>& x, size_t from = 0, size_t to = SIZE_MAX);

}  // namespace velda::chip::test

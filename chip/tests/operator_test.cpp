#include <gtest/gtest.h>

#include <cmath>

#include "chip_test_util.h"

namespace velda::chip::test {
namespace {

// fnum 100h at block 2 with MULT 1 moves the phase by exactly one step a
// sample, so 1024 samples are one period.
constexpr uint16_t kStepFnum = 0x100;
constexpr uint8_t kStepBlock = 2;
// TL 25 keeps the carrier below 512, where the DAC passes every value.
constexpr uint8_t kQuietTl = 25;

// One period of the carrier's output, indexed by the carrier's phase.
std::vector<int> one_period(uint8_t wave, uint8_t carrier_ar = 0xf) {
  TestChip chip;
  chip.write(0x01, 0x20);
  chip.sine_voice(0, kQuietTl);
  chip.write(0xe0, 0x01);  // silent modulator: half sine, all 0
  chip.write(0xe3, wave);
  chip.write(0x63, uint8_t(carrier_ar << 4));
  chip.key_on(0, kStepFnum, kStepBlock);
  chip.skip(16);
  std::vector<int> x(1024, 99999);
  for (int i = 0; i < 1024; ++i) {
    const unsigned p = (chip.carrier(0).phase >> 9) & 0x3ff;
    x[p] = chip.run(1)[0];
  }
  return x;
}

TEST(Operator, WaveformShapes) {
  const std::vector<int> sine = one_period(0), half = one_period(1), abs = one_period(2), pulse = one_period(3);
  for (int p = 0; p < 512; ++p) {
    ASSERT_GE(sine[p], 0) << p;
    // Each quarter mirrors the one before; the negative half is the ones'
    // complement of the positive one.
    EXPECT_EQ(sine[p], sine[511 - p]) << p;
    EXPECT_EQ(sine[512 + p], -sine[p] - 1) << p;
    // Half sine: the positive half, then silence (exactly 0).
    EXPECT_EQ(half[p], sine[p]) << p;
    EXPECT_EQ(half[512 + p], 0) << p;
    // Absolute sine: the positive half twice.
    EXPECT_EQ(abs[p], sine[p]) << p;
    EXPECT_EQ(abs[512 + p], sine[p]) << p;
  }
  for (int p = 0; p < 256; ++p) {
    // Pulse sine: the first quarter, silence, the first quarter, silence.
    EXPECT_EQ(pulse[p], sine[p]) << p;
    EXPECT_EQ(pulse[256 + p], 0) << p;
    EXPECT_EQ(pulse[512 + p], sine[p]) << p;
    EXPECT_EQ(pulse[768 + p], 0) << p;
  }
  // Peak of TL 25: 100 steps of 2^(-1/32) under 4084; rising from near zero.
  EXPECT_NEAR(sine[255], 4084 * std::pow(2.0, -25 * 4 / 32.0), 1);
  EXPECT_LT(sine[0], 4);
}

// A silent sine operator still in its attack outputs 0 in its positive half
// and -1 in its negative half; out of its attack at the envelope's bottom it
// adds nothing to the sum.
TEST(Operator, SilentSineIsMinusOneInItsNegativeHalfUntilReleased) {
  const std::vector<int> x = one_period(0, 0);
  for (int p = 0; p < 512; ++p) EXPECT_EQ(x[p], 0) << p;
  for (int p = 512; p < 1024; ++p) EXPECT_EQ(x[p], -1) << p;
  TestChip chip;
  chip.sine_voice(0, kQuietTl);
  chip.key_on(0, kStepFnum, kStepBlock);
  chip.skip(16);
  chip.write(0x83, 0x0f);  // release at once
  chip.key_off(0);
  chip.skip(200);
  EXPECT_EQ(chip.carrier(0).level, 0x1ff);
  EXPECT_EQ(chip.carrier(0).stage, detail::kRelease);
  EXPECT_EQ(peak(chip.run(2048)), 0);
}

// Waveforms need 01h bit 5 to be written; a write to E0h-F5h while it is clear
// is lost, and the waveforms already chosen play on.
TEST(Operator, WaveformWritesWithoutWaveSelectAreLost) {
  TestChip chip;
  chip.write(0xe3, 0x01);
  chip.settle();
  EXPECT_EQ(chip.carrier(0).wave, 0);
  chip.write(0x01, 0x20);
  chip.settle();
  EXPECT_EQ(chip.carrier(0).wave, 0);  // not kept for later
  chip.write(0xe3, 0x03);
  chip.settle();
  EXPECT_EQ(chip.carrier(0).wave, 3);
  chip.write(0x01, 0x00);
  chip.write(0xe3, 0x00);
  chip.sine_voice(0, kQuietTl);
  chip.key_on(0, kStepFnum, kStepBlock);
  EXPECT_EQ(chip.carrier(0).wave, 3);
  chip.skip(16);
  // The pulse sine: never negative, silent half the time (the silent
  // modulator, still in its attack, adds -1 in its negative half).
  int negative = 0, silent = 0;
  for (int16_t v : chip.run(1024)) {
    negative += v < -1;
    silent += v == 0 || v == -1;
  }
  EXPECT_EQ(negative, 0);
  EXPECT_NEAR(silent, 512, 8);
}

// The operator stage computed from the tables, as the chip defines it.
int operator_value(unsigned wave, unsigned phase, unsigned att) {
  const detail::Tables& t = detail::tables();
  const unsigned w = t.wave_log[wave][phase & 0x3ff];
  const unsigned l = (w & 0x1fff) + att * 8;
  const int v = ((t.exp[(l & 0xff) ^ 0xff] | 0x400) * 2) >> (l >> 8);
  return (w & detail::kNegativeHalf) ? -v - 1 : v;
}

// Feedback modulates the modulator by the mean of its last two outputs:
// (out[n-1] + out[n-2]) >> (9 - FB), from pi/16 at FB 1 to 4 pi at FB 7.
TEST(Operator, FeedbackFromTheMeanOfTheLastTwoOutputs) {
  for (uint8_t fb = 1; fb <= 7; ++fb) {
    TestChip chip;
    chip.write(0x20, 0x21);
    chip.write(0x40, 0x00);
    chip.write(0x60, 0xf0);
    chip.write(0x80, 0x0f);
    chip.write(0xc0, uint8_t(fb << 1));
    chip.key_on(0, 0x2c0, 4);
    chip.skip(32);
    int mismatches = 0;
    for (int i = 0; i < 2000; ++i) {
      const detail::Operator m = chip.modulator(0);
      const unsigned phase = (m.phase >> 9) & 0x3ff;
      chip.skip(1);
      const int expected = operator_value(0, phase + ((m.out + m.prev_out) >> (9 - fb)), m.level + m.base_att);
      mismatches += chip.modulator(0).out != expected;
    }
    EXPECT_EQ(mismatches, 0) << "FB " << int(fb);
  }
}

// FM: the carrier is modulated by its modulator's output of the same frame,
// a full-scale modulator moving the carrier's phase by +-4 periods.
TEST(Operator, CarrierHearsTheModulatorOfTheSameFrame) {
  TestChip chip;
  chip.write(0x20, 0x21);
  chip.write(0x23, 0x22);
  chip.write(0x40, 0x08);
  chip.write(0x43, 0x00);
  chip.write(0x60, 0xf0);
  chip.write(0x63, 0xf0);
  chip.write(0x80, 0x0f);
  chip.write(0x83, 0x0f);
  chip.write(0xc0, 0x00);
  chip.key_on(0, 0x1a0, 4);
  chip.skip(32);
  int late = 0, same = 0;
  for (int i = 0; i < 2000; ++i) {
    const int mod_before = chip.modulator(0).out;
    const detail::Operator c = chip.carrier(0);
    const unsigned phase = (c.phase >> 9) & 0x3ff;
    chip.skip(1);
    const int out = chip.carrier(0).out;
    late += out == operator_value(0, phase + unsigned(mod_before), c.level + c.base_att);
    same += out == operator_value(0, phase + unsigned(chip.modulator(0).out), c.level + c.base_att);
  }
  EXPECT_EQ(same, 2000);
  EXPECT_LT(late, 1000);
}

// Additive connection: both operators are heard, neither modulates the other.
TEST(Operator, AdditiveConnectionSumsBothOperators) {
  TestChip chip;
  chip.sine_voice(0, 40);
  chip.write(0x20, 0x22);  // modulator at twice the frequency
  chip.write(0x40, 40);
  chip.write(0x60, 0xf0);
  chip.key_on(0, 0x1a0, 4);
  chip.skip(32);
  for (int i = 0; i < 1000; ++i) {
    const detail::Operator m = chip.modulator(0), c = chip.carrier(0);
    const int out = chip.run(1)[0];
    const int mv = operator_value(0, (m.phase >> 9), m.level + m.base_att);
    const int cv = operator_value(0, (c.phase >> 9), c.level + c.base_att);
    ASSERT_EQ(out, mv + cv) << i;
  }
}

}  // namespace
}  // namespace velda::chip::test

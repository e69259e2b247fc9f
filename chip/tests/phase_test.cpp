#include <gtest/gtest.h>

#include <cmath>

#include "chip_test_util.h"

namespace velda::chip::test {
namespace {

struct PitchCase {
  uint16_t fnum;
  uint8_t block;
  uint8_t mult_reg;
  double mult;
};

// A held note sounds at F-number x 49716 x multiplier / 2^(20 - block).
TEST(Phase, HeldNotePitchMatchesFNumberBlockAndMultiplier) {
  const PitchCase cases[] = {
      {0x2ae, 4, 1, 1.0},  {0x159, 1, 1, 1.0},  {0x3ff, 7, 1, 1.0},   {0x200, 3, 0, 0.5},
      {0x181, 5, 15, 15.0}, {0x100, 2, 11, 10.0}, {0x123, 4, 13, 12.0}, {0x1f0, 3, 7, 7.0},
  };
  for (const PitchCase& pc : cases) {
    TestChip chip;
    chip.sine_voice(0);
    chip.write(0x23, uint8_t(0x20 | pc.mult_reg));
    chip.key_on(0, pc.fnum, pc.block);
    chip.skip(100);
    const double expected = pc.fnum * kRate * pc.mult / std::pow(2.0, 20 - pc.block);
    const double measured = measure_frequency(chip.run(10 * 49716));
    EXPECT_NEAR(measured, expected, 0.01) << "fnum " << pc.fnum << " block " << int(pc.block) << " MULT "
                                          << int(pc.mult_reg);
  }
}

// Vibrato moves the F-number by its top three bits (deep) or half that, in
// eight steps of 1024 samples: 0, +1/2, +1, +1/2, 0, -1/2, -1, -1/2.
TEST(Phase, VibratoDepthAndRate) {
  for (const bool deep : {false, true}) {
    TestChip chip;
    chip.sine_voice(0);
    chip.write(0x23, 0x61);  // VIB
    chip.write(0xbd, deep ? 0x40 : 0x00);
    chip.key_on(0, 0x3ff, 5);
    // Align on a vibrato step.
    chip.skip(2048 - (chip.s.vib_clock & 1023));
    const int full = deep ? 7 : 3, half = deep ? 3 : 1;
    const int offsets[8] = {0, half, full, half, 0, -half, -full, -half};
    double max_cents = 0;
    for (int step = 0; step < 16; ++step) {
      const unsigned pos = detail::vibrato_position(chip.s.vib_clock);
      std::vector<int16_t> w = chip.run(1024);
      w.erase(w.begin(), w.begin() + 8);  // the phase carries over the step
      const double f = measure_frequency(w);
      const double expected = (0x3ff + offsets[pos]) * kRate / std::pow(2.0, 15);
      EXPECT_NEAR(f, expected, expected * 0.0006) << "position " << pos << (deep ? " deep" : " shallow");
      max_cents = std::max(max_cents, std::fabs(1200.0 * std::log2(f / (0x3ff * kRate / std::pow(2.0, 15)))));
    }
    // About 14 cents (deep) or 7 cents (shallow) at the top of the F-number range.
    EXPECT_NEAR(max_cents, deep ? 11.8 : 5.1, 1.0);
  }
}

// One vibrato cycle is 8 x 1024 samples, about 6.07 Hz.
TEST(Phase, VibratoCycleIs8192Samples) {
  TestChip chip;
  chip.write(0xbd, 0x40);
  chip.sine_voice(0);
  chip.write(0x23, 0x61);
  chip.key_on(0, 0x3ff, 5);
  uint32_t prev_phase = chip.s.op[3].phase;
  std::vector<uint32_t> inc;
  for (int i = 0; i < 3 * 8192; ++i) {
    chip.skip(1);
    inc.push_back((chip.s.op[3].phase - prev_phase) & 0x7ffff);
    prev_phase = chip.s.op[3].phase;
  }
  for (size_t i = 8192 + 16; i < inc.size(); ++i) EXPECT_EQ(inc[i], inc[i - 8192]) << i;
  EXPECT_NE(inc[100], inc[100 + 2048]);
}

}  // namespace
}  // namespace velda::chip::test

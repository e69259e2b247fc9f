#include <gtest/gtest.h>

#include <cmath>

#include "chip_test_util.h"

namespace velda::chip::test {
namespace {

double ms(long samples) { return samples * 1000.0 / kRate; }

// Samples from key-on until the carrier's envelope reaches full level.
long attack_samples(uint8_t ar) {
  TestChip chip;
  chip.sine_voice(0);
  chip.write(0x63, uint8_t(ar << 4));
  chip.key_on(0, 0x100, 0);
  while (chip.carrier(0).stage != detail::kAttack) chip.skip(1);  // the key-on reaches the slot
  long n = 0;
  while (chip.carrier(0).level != 0 && n < 10000000) {
    chip.skip(1);
    ++n;
  }
  return n;
}

// Samples from key-off until the carrier's envelope is off.
long release_samples(uint8_t rr, bool ksr = false, uint8_t block = 0) {
  TestChip chip;
  chip.sine_voice(0);
  chip.write(0x23, ksr ? 0x31 : 0x21);
  chip.write(0x83, rr);
  chip.key_on(0, 0x100, block);
  chip.skip(4);
  chip.key_off(0);
  while (chip.carrier(0).stage != detail::kRelease) chip.skip(1);
  long n = 0;
  while (chip.carrier(0).level != 0x1ff && n < 100000000) {
    chip.skip(1);
    ++n;
  }
  return n;
}

// Published attack times (0 to 100 %): 2826.24 ms at rate 4, halving every
// four rates.
TEST(Envelope, AttackTimesFollowThePublishedTable) {
  const struct {
    uint8_t ar;
    double ms;
  } cases[] = {{1, 2826.24}, {2, 1413.12}, {4, 353.28}, {8, 22.08}, {12, 1.38}};
  for (const auto& c : cases) {
    EXPECT_NEAR(ms(attack_samples(c.ar)), c.ms, c.ms * 0.03) << "AR " << int(c.ar);
  }
  // Rate 15 attacks at once: full level in the frame the key-on is taken.
  EXPECT_EQ(attack_samples(15), 0);
}

// Published decay/release times (0 to 96 dB): 39280.64 ms at rate 4, halving
// every four rates. The counter takes the envelope to off (about 94.5 dB,
// where it drops to the bottom) some 6 % later than the published figures.
TEST(Envelope, ReleaseTimesFollowThePublishedTable) {
  const struct {
    uint8_t rr;
    double ms;
  } cases[] = {{1, 39280.64}, {3, 9820.16}, {8, 306.88}, {13, 9.59}, {15, 2.40}};
  for (const auto& c : cases) {
    EXPECT_NEAR(ms(release_samples(c.rr)), c.ms, c.ms * 0.08) << "RR " << int(c.rr);
  }
  // Each rate step of 4 halves the time exactly.
  EXPECT_NEAR(double(release_samples(1)) / double(release_samples(2)), 2.0, 0.001);
  EXPECT_NEAR(double(release_samples(5)) / double(release_samples(6)), 2.0, 0.002);
}

// Key scale rate: KSR adds block x 2 (+ an F-number bit) to the rate instead
// of block / 2. Rate 4 + 14 = 18 takes 4/6 x 1/8 of rate 4's time.
TEST(Envelope, KeyScaleRateSpeedsUpHighNotes) {
  const double plain = double(release_samples(1, false, 7));
  const double scaled = double(release_samples(1, true, 7));
  EXPECT_NEAR(scaled / double(release_samples(1)), 4.0 / 6.0 / 8.0, 0.002);
  // Without KSR, block 7 adds 7 / 2 = 3: rate 7, 4/7 of rate 4's time.
  EXPECT_NEAR(plain / double(release_samples(1)), 4.0 / 7.0, 0.002);
}

// Note select (08h bit 6) picks F-number bit 8 instead of bit 9 as the key
// scale rate's low bit.
TEST(Envelope, NoteSelectPicksTheFNumberBit) {
  for (const bool nts : {false, true}) {
    TestChip chip;
    chip.write(0x08, nts ? 0x40 : 0x00);
    chip.write(0x23, 0x10);  // KSR
    chip.key_on(0, 0x100, 3);  // bit 8 set, bit 9 clear
    chip.settle();
    EXPECT_EQ(chip.carrier(0).ks, nts ? 7 : 6);
  }
}

// Decay stops at the sustain level (3 dB steps, SL 15 = 93 dB); a sustained
// envelope holds there while the key is on, a percussive one goes on at the
// release rate.
TEST(Envelope, SustainLevelAndEnvelopeType) {
  const struct {
    uint8_t sl;
    uint16_t level;
  } cases[] = {{0, 0}, {1, 16}, {7, 112}, {14, 224}, {15, 496}};
  for (const auto& c : cases) {
    for (const bool sustained : {true, false}) {
      TestChip chip;
      chip.sine_voice(0);
      chip.write(0x23, sustained ? 0x21 : 0x01);
      chip.write(0x63, 0xfc);
      chip.write(0x83, uint8_t((c.sl << 4) | 0x08));
      chip.key_on(0, 0x100, 0);
      chip.skip(40000);
      if (sustained) {
        EXPECT_EQ(chip.carrier(0).level, c.level) << "SL " << int(c.sl);
        EXPECT_EQ(chip.carrier(0).stage, detail::kSustain);
      } else {
        EXPECT_EQ(chip.carrier(0).level, 0x1ff) << "SL " << int(c.sl);
      }
    }
  }
}

// Rate 0 never moves the envelope: AR 0 never attacks, DR 0 holds full level.
TEST(Envelope, RateZeroHolds) {
  TestChip chip;
  chip.sine_voice(0);
  chip.write(0x63, 0x00);
  chip.key_on(0, 0x100, 4);
  chip.skip(100000);
  EXPECT_EQ(chip.carrier(0).level, 0x1ff);
  chip.write(0x63, 0xf0);
  chip.write(0x83, 0x5f);  // SL 5: full level stays in the decay stage
  chip.key_off(0);
  chip.skip(1);
  chip.key_on(0, 0x100, 4);
  chip.skip(100000);
  EXPECT_EQ(chip.carrier(0).level, 0);
  EXPECT_EQ(chip.carrier(0).stage, detail::kDecay);
}

double peak_db(TestChip& chip, uint8_t block) {
  chip.key_on(0, 0x240, block);
  chip.skip(200);
  const int p = peak(chip.run(20000));
  return 20.0 * std::log10(p / 4084.0);
}

// Key scale level: the two bits give 0, 3, 1.5 and 6 dB per octave, from the
// ROM's value at the F-number's top bits.
TEST(Envelope, KeyScaleLevelPerOctave) {
  const double per_octave[4] = {0.0, 3.0, 1.5, 6.0};
  for (int ksl = 0; ksl < 4; ++ksl) {
    TestChip chip;
    chip.sine_voice(0, uint8_t(ksl << 6));
    const double b5 = peak_db(chip, 5), b6 = peak_db(chip, 6), b7 = peak_db(chip, 7);
    EXPECT_NEAR(b5 - b6, per_octave[ksl], 0.1) << "KSL " << ksl;
    EXPECT_NEAR(b6 - b7, per_octave[ksl], 0.1) << "KSL " << ksl;
  }
  // At block 7, F-number 240h (ROM entry 9: 58 x 0.75 dB) the full 6 dB/octave
  // scale attenuates 58 x 0.75 - 6 = 37.5 dB.
  TestChip chip;
  chip.sine_voice(0, 0xc0);
  EXPECT_NEAR(peak_db(chip, 7), -37.5, 0.1);
}

// Total level: 0.75 dB a step.
TEST(Envelope, TotalLevelSteps) {
  for (const uint8_t tl : {0, 8, 16, 40}) {
    TestChip chip;
    chip.sine_voice(0, tl);
    EXPECT_NEAR(peak_db(chip, 2), -0.75 * tl, 0.05) << "TL " << int(tl);
  }
}

// Tremolo: a triangle of 210 steps of 64 samples (3.7 Hz), 4.875 dB deep or
// 1.125 dB shallow.
TEST(Envelope, TremoloDepthAndRate) {
  for (const bool deep : {false, true}) {
    TestChip chip;
    chip.write(0xbd, deep ? 0x80 : 0x00);
    chip.sine_voice(0);
    chip.write(0x23, 0xa1);  // AM
    chip.key_on(0, 0x200, 7);  // 1553 Hz: many periods in 64 samples
    chip.skip(64 - (chip.s.trem_clock & 63));
    std::vector<double> db;
    for (int w = 0; w < 3 * 210; ++w) {
      const std::vector<int16_t> x = chip.run(64);
      db.push_back(20.0 * std::log10(peak(x) / 4084.0));
    }
    const auto [lo, hi] = std::minmax_element(db.begin(), db.end());
    EXPECT_NEAR(*hi - *lo, deep ? 4.875 : 1.125, 0.15);
    // The quietest windows recur every 210 windows of 64 samples.
    const long first = lo - db.begin();
    EXPECT_LT(first, 210);
    EXPECT_NEAR(db[first + 210], *lo, 0.01);
    EXPECT_GT(db[first + 105], *lo + (deep ? 4.0 : 0.9));
  }
}

}  // namespace
}  // namespace velda::chip::test

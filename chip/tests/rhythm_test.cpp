#include <gtest/gtest.h>

#include <set>

#include "chip_test_util.h"

namespace velda::chip::test {
namespace {

// Sustained, instant-attack operator at TL `tl` on operator offset `off`.
void plain_operator(TestChip& chip, uint8_t off, uint8_t tl) {
  chip.write(uint8_t(0x20 + off), 0x21);
  chip.write(uint8_t(0x40 + off), tl);
  chip.write(uint8_t(0x60 + off), 0xf0);
  chip.write(uint8_t(0x80 + off), 0x0f);
}

// Rhythm mode on channels 6-8, every drum operator set up and pitched.
void drum_kit(TestChip& chip, uint8_t tl = 0) {
  for (uint8_t off : {0x10, 0x11, 0x12, 0x13, 0x14, 0x15}) plain_operator(chip, off, tl);
  chip.write(0xa6, 0x20);
  chip.write(0xb6, 0x09);
  chip.write(0xa7, 0x50);
  chip.write(0xb7, 0x0d);
  chip.write(0xa8, 0xa0);
  chip.write(0xb8, 0x0a);
  chip.settle();
}

// In rhythm mode the bass drum is channel 6's voice at twice the weight.
// (BDh reaches the drum slots a frame before B6h reaches channel 6.)
TEST(Rhythm, BassDrumIsChannelSixAtTwiceTheWeight) {
  TestChip melodic, rhythm;
  for (TestChip* c : {&melodic, &rhythm}) {
    plain_operator(*c, 0x10, 20);
    plain_operator(*c, 0x13, 30);
    c->write(0xc6, 0x06);
    c->write(0xa6, 0x80);
  }
  melodic.write(0xb6, 0x11);
  rhythm.write(0xb6, 0x11);
  melodic.settle();
  rhythm.settle();
  melodic.write(0xb6, 0x31);
  rhythm.write(0xbd, 0x30);
  const std::vector<int16_t> a = melodic.run(5001), b = rhythm.run(5000);
  int loud = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    ASSERT_EQ(b[i], 2 * a[i + 1]) << i;
    loud += a[i] > 100;
  }
  EXPECT_GT(loud, 500);
}

// The five drum bits key their operators, and only in rhythm mode.
TEST(Rhythm, DrumBitsKeyTheirOperators) {
  const struct {
    uint8_t bit;
    std::vector<int> ops;
  } drums[] = {{0x10, {12, 15}}, {0x08, {16}}, {0x04, {14}}, {0x02, {17}}, {0x01, {13}}};
  for (const auto& d : drums) {
    TestChip chip;
    chip.write(0xbd, uint8_t(0x20 | d.bit));
    chip.settle();
    for (int op = 0; op < 18; ++op) {
      const bool expected = std::find(d.ops.begin(), d.ops.end(), op) != d.ops.end();
      EXPECT_EQ(chip.s.op[op].key != 0, expected) << "bit " << int(d.bit) << " operator " << op;
    }
    chip.write(0xbd, d.bit);  // rhythm off: the bits key nothing
    chip.settle();
    for (int op = 0; op < 18; ++op) EXPECT_EQ(chip.s.op[op].key, 0) << op;
  }
}

// Only the hi-hat and the snare drum hear the noise generator; the top
// cymbal and tom-tom are the same whatever the noise.
TEST(Rhythm, NoiseReachesHiHatAndSnareOnly) {
  const struct {
    uint8_t bit;
    bool noisy;
  } drums[] = {{0x01, true}, {0x08, true}, {0x02, false}, {0x04, false}};
  for (const auto& d : drums) {
    TestChip a, b;
    b.s.noise = 0x2b5a3c;
    for (TestChip* c : {&a, &b}) {
      drum_kit(*c);
      c->write(0xbd, uint8_t(0x20 | d.bit));
    }
    const bool same = a.run(4000) == b.run(4000);
    EXPECT_EQ(same, !d.noisy) << "drum bit " << int(d.bit);
  }
}

// The cymbal and hi-hat phases are built from phase bits: the top cymbal
// plays two phases only (the tops of its half-waves, +4084 / -4085 at TL 0),
// the hi-hat four, the snare four.
TEST(Rhythm, CymbalHiHatAndSnarePhases) {
  const struct {
    uint8_t bit;
    int op;
    std::set<unsigned> phases;
  } drums[] = {{0x02, 17, {0x100, 0x300}}, {0x01, 13, {0x034, 0x0d0, 0x234, 0x2d0}}, {0x08, 16, {0x000, 0x100, 0x200, 0x300}}};
  for (const auto& d : drums) {
    TestChip chip;
    drum_kit(chip, 30);
    chip.write(0xbd, uint8_t(0x20 | d.bit));
    chip.skip(10);
    std::set<int> values;
    for (int i = 0; i < 20000; ++i) {
      chip.skip(1);
      values.insert(chip.s.op[d.op].out);
    }
    std::set<int> expected;
    const detail::Tables& t = detail::tables();
    for (unsigned p : d.phases) {
      const unsigned w = t.wave_log[0][p];
      const unsigned l = (w & 0x1fff) + 120 * 8;
      const int v = ((t.exp[(l & 0xff) ^ 0xff] | 0x400) * 2) >> (l >> 8);
      expected.insert((w & detail::kNegativeHalf) ? -v - 1 : v);
    }
    EXPECT_EQ(values, expected) << "drum bit " << int(d.bit);
  }
}

// The tom-tom is a plain sine at channel 8's pitch.
TEST(Rhythm, TomTomPitch) {
  TestChip chip;
  drum_kit(chip);
  chip.write(0xbd, 0x24);
  chip.skip(10);
  const double expected = 0x2a0 * kRate / double(1 << (20 - 2));
  EXPECT_NEAR(measure_frequency(chip.run(5 * 49716)), expected, 0.01);
}

}  // namespace
}  // namespace velda::chip::test

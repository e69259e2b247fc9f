// The linear pitch scale and the per-tick effects: pitch slides, volume
// slides and slides to a note.
#include <gtest/gtest.h>

#include "tests/fixture.h"

namespace velda::test {
namespace {

TEST(PitchSet, WorkedValues) {
  struct Case {
    uint16_t pitch;
    uint8_t b0_low;  // B0h value without the bits taken over from the shadow
    uint8_t a0;
    uint16_t read_back;
  };
  // The block is pitch / 344 and the F-number is pitch % 344 + 342. From 2752 on the block number
  // is 8 or more and spills into bit 5 and above: 2752 gives 8 * 4 | 1 = 21h and reads back as
  // pitch 0. For 65535, block 190 * 4 cut to a byte is F8h, with F-number 205h.
  const Case cases[] = {
      {0, 0x01, 0x56, 0},          {343, 0x02, 0xAD, 343},     {344, 0x05, 0x56, 344},
      {2751, 0x1E, 0xAD, 2751},    {2752, 0x21, 0x56, 0},      {3000, 0x22, 0x4E, 248},
      {65535, 0xFA, 0x05, 2239},   {1148, 0x0D, 0xCA, 1148},   {686, 0x06, 0xAC, 686},
  };
  for (const Case& c : cases) {
    for (uint8_t k : {0x00, 0x2D, 0xE0, 0xC3, 0x1F}) {
      SCOPED_TRACE(testing::Message() << "pitch " << c.pitch << " K " << int(k));
      Rig rig;
      rig.p().chan_key_block[6] = k;
      rig.p().chan_fnum_lo[6] = 0x99;
      rig.p().pitch_set(6, c.pitch);
      // The top three bits, key on among them, come from the shadow, so changing the pitch does
      // not restart or end the note. The low five bits of the shadow are replaced.
      uint8_t b0 = static_cast<uint8_t>((k & 0xE0) | c.b0_low);
      EXPECT_EQ(rig.rec.pairs(), (RegValues{{0xB6, b0}, {0xA6, c.a0}}));
      EXPECT_EQ(rig.p().chan_key_block[6], b0);
      EXPECT_EQ(rig.p().chan_fnum_lo[6], c.a0);
      EXPECT_EQ(rig.p().pitch_get(6), c.read_back);
    }
  }
}

TEST(PitchGet, ReadsTheShadows) {
  Rig rig;
  // Both shadows are 0, so the result is 0 - 342 in 16 bits, 65194.
  EXPECT_EQ(rig.p().pitch_get(0), 65194);  // never keyed on
  rig.p().chan_key_block[1] = 0x2D;         // key on, block 3, F-number bits 8-9 = 1
  rig.p().chan_fnum_lo[1] = 0xCA;           // F-number 1CAh = 458
  EXPECT_EQ(rig.p().pitch_get(1), 3 * 344 + 458 - 342);
  rig.p().chan_key_block[2] = 0xDF;  // bits 6-7 play no part
  rig.p().chan_fnum_lo[2] = 0xFF;
  EXPECT_EQ(rig.p().pitch_get(2), 7 * 344 + 1023 - 342);
  EXPECT_TRUE(rig.rec.pairs().empty());
}

// The writes of one pitch_set, from the pitch and the shadow before.
RegValues pitch_writes(uint8_t ch, uint16_t p, uint8_t k) {
  uint16_t q = p / 344;
  uint16_t f = p % 344 + 342;
  // The block is cut to a byte but not to three bits, so that pitches past the top give the same
  // overflow as pitch_set. The F-number is between 342 and 685 and fits its 10 bits.
  uint8_t b0 = static_cast<uint8_t>((k & 0xE0) | ((q * 4) & 0xFF) | (f >> 8));
  return {{static_cast<uint8_t>(0xB0 + ch), b0}, {static_cast<uint8_t>(0xA0 + ch), static_cast<uint8_t>(f)}};
}

TEST(PitchSlide, PlusThreeCrossesIntoTheNextBlock) {
  Rig rig;
  Player& p = rig.p();
  p.chan_key_block[0] = 0x20;
  p.pitch_set(0, 340);
  rig.rec.clear();
  p.pitch_slide[0] = 3;
  // One block up doubles the frequency, so F-number 342 there sounds like 684 here. The scale
  // therefore runs on smoothly from 685 in block 0 to 342 in block 1.
  RegValues expected = {{0xB0, 0x22}, {0xA0, 0xAD},   // 343: block 0, F 685
                        {0xB0, 0x25}, {0xA0, 0x58},   // 346: block 1, F 344
                        {0xB0, 0x25}, {0xA0, 0x5B}};  // 349: block 1, F 347
  for (int i = 0; i < 3; ++i) p.effects_tick();
  EXPECT_EQ(rig.rec.pairs(), expected);
  EXPECT_EQ(p.pitch_get(0), 349);
}

TEST(PitchSlide, MinusOneWrapsBelowZero) {
  Rig rig;
  Player& p = rig.p();
  p.pitch_set(3, 1);
  rig.rec.clear();
  p.pitch_slide[3] = static_cast<s8>(0xFF);
  p.effects_tick();
  EXPECT_EQ(p.pitch_get(3), 0);
  // Each tick starts from the pitch read back from the shadows, not from a stored running value.
  // After 65535 the read-back is 2239, and the next step gives 2238.
  p.effects_tick();  // 65535: q = 190, r = 175, F-number 205h
  EXPECT_EQ(p.pitch_get(3), 2239);
  p.effects_tick();
  EXPECT_EQ(rig.rec.pairs(), (RegValues{{0xB3, 0x01}, {0xA3, 0x56},
                                        {0xB3, 0xFA}, {0xA3, 0x05},
                                        {0xB3, 0xFA}, {0xA3, 0x04}}));  // 2238: block 6, F 204h
  EXPECT_EQ(p.pitch_get(3), 2238);
}

struct PortaCase {
  const char* what;
  uint16_t from, target;
  uint8_t speed;
  std::vector<uint16_t> steps;  // pitch written on each tick while active
};

TEST(SlideToNote, StepsAndLandsOnTheTarget) {
  // The speed is a signed byte, so F0h is -16. Going up from 40 it gives 24 and 8; the next step
  // wraps to 65528, which is past the target, so the slide lands on 100. Going down from 100 it
  // moves up and away. A last step that would pass the target is cut to it, such as 130 + 10 to
  // 135.
  const PortaCase cases[] = {
      {"up", 100, 135, 10, {110, 120, 130, 135}},
      {"down", 135, 100, 10, {125, 115, 105, 100}},
      {"on target", 500, 500, 10, {500}},
      {"exact landing", 100, 120, 10, {110, 120}},
      {"speed F0h runs away until the wrap", 40, 100, 0xF0, {24, 8, 100}},
      {"speed F0h downward wraps past the top", 100, 40, 0xF0, {116, 132}},
      {"across blocks", 300, 700, 127, {427, 554, 681, 700}},
  };
  for (const PortaCase& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    Player& p = rig.p();
    p.chan_key_block[5] = 0x20;
    p.pitch_set(5, c.from);
    rig.rec.clear();
    p.porta_active[5] = 1;
    p.porta_speed[5] = c.speed;
    p.porta_target_lo[5] = static_cast<uint8_t>(c.target);
    p.porta_target_hi[5] = static_cast<uint8_t>(c.target >> 8);
    RegValues expected;
    for (size_t i = 0; i < c.steps.size() && i < 2; ++i) {
      // pitch_set keeps the top bits of the shadow from before the tick, so it must be read before
      // effects_tick changes it.
      uint8_t k = p.chan_key_block[5];
      p.effects_tick();
      RegValues w = rig.rec.take();
      EXPECT_EQ(w, pitch_writes(5, c.steps[i], k)) << "tick " << i;
    }
    for (size_t i = 2; i < c.steps.size(); ++i) {
      p.effects_tick();
      EXPECT_EQ(p.pitch_get(5), c.steps[i]) << "tick " << i;
      EXPECT_EQ(rig.rec.take().size(), 2u);
    }
    // Reaching the target switches the slide off, and the next tick writes nothing. A channel that
    // starts on its target still gets one pair of writes first.
    bool ended = c.steps.back() == c.target;
    EXPECT_EQ(p.porta_active[5], ended ? 0 : 1);
    if (ended) {
      p.effects_tick();
      EXPECT_TRUE(rig.rec.pairs().empty());
    }
  }
}

// The pitch slide writes first; the slide to note starts from its result.
TEST(EffectsTick, PitchSlideThenSlideToNoteOnOneChannel) {
  Rig rig;
  Player& p = rig.p();
  p.chan_key_block[2] = 0x20;
  p.pitch_set(2, 100);
  rig.rec.clear();
  p.pitch_slide[2] = 5;
  p.porta_active[2] = 1;
  p.porta_speed[2] = 10;
  p.porta_target_lo[2] = 200;
  p.effects_tick();
  // The slide moves 100 to 105, and the slide to note adds 10 to that: 115, still short of 200.
  RegValues expected = pitch_writes(2, 105, 0x20);
  RegValues second = pitch_writes(2, 115, 0x20);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(rig.rec.pairs(), expected);
}

// Channels in ascending order; per channel pitch slide, volume slide, slide
// to note.
TEST(EffectsTick, OrderOfStepsAndChannels) {
  Rig rig;
  Player& p = rig.p();
  p.chan_key_block[1] = 0x20;
  p.chan_key_block[7] = 0x20;
  p.pitch_set(1, 1000);
  p.pitch_set(7, 1000);
  rig.rec.clear();
  p.volume_slide[7] = 1;
  p.pitch_slide[7] = 1;
  p.porta_active[7] = 1;
  // The pitch slide moves the channel from 1000 to 1001, which gives the slide to note a step back
  // to make. Its speed is not set here and is the starting value 1.
  p.porta_target_lo[7] = 0xE8;  // 1000: already there
  p.porta_target_hi[7] = 0x03;
  p.volume_slide[1] = -1;
  p.chan_level[1] = 0x05;
  p.chan_level[7] = 0x05;
  p.effects_tick();
  RegValues w = rig.rec.pairs();
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(w[0], RegValue(0x44, 0x04));  // channel 1 louder
  EXPECT_EQ(w[1].first, 0xB7);           // channel 7: pitch slide to 1001
  EXPECT_EQ(w[2].first, 0xA7);
  // A positive volume slide lowers the volume, so attenuation 5 becomes 6. For channel 1 the slide
  // of -1 turns 5 into 4.
  EXPECT_EQ(w[3], RegValue(0x54, 0x06));  // volume slide
  EXPECT_EQ(w[4].first, 0xB7);           // slide to note back down to 1000
  EXPECT_EQ(w[5].first, 0xA7);
  EXPECT_EQ(p.pitch_get(7), 1000);
  EXPECT_EQ(p.porta_active[7], 0);
}

TEST(VolumeSlide, RereadsTheScaledLevelEveryTick) {
  struct Case {
    uint8_t master;
    uint8_t start_volume;
    s8 slide;
    std::vector<uint8_t> volumes;
  };
  // The new volume is limited to 0 to 63, scaled by the master volume and stored, and the next
  // tick starts from that scaled value. At master 32, 60 - 5 = 55 gives 27, then 22 gives 11, then
  // 6 gives 3. With slide -5 the volume settles at 5, because (5 + 5) / 2 = 5.
  const Case cases[] = {
      {64, 60, 5, {55, 50, 45, 40, 35}},
      {64, 60, -5, {63, 63, 63}},
      {32, 60, 5, {27, 11, 3, 0, 0}},
      {32, 60, -5, {31, 18, 11, 8, 6, 5, 5, 5}},
      {64, 0, 3, {0, 0, 0}},
      {64, 2, 3, {0}},
      {64, 62, -128, {63}},
      {64, 10, 127, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "master " << int(c.master) << " from " << int(c.start_volume)
                                    << " slide " << int(c.slide));
    Rig rig;
    Player& p = rig.p();
    p.master_volume = c.master;
    p.chan_level[4] = static_cast<uint8_t>(0x40 | (63 - c.start_volume));
    p.volume_slide[4] = c.slide;
    RegValues expected;
    for (uint8_t v : c.volumes) {
      p.effects_tick();
      // A write is expected on each tick, even when the volume stays the same, and the key scale
      // bits 40h must survive.
      expected.emplace_back(0x4C, static_cast<uint8_t>(0x40 | (63 - v)));
    }
    EXPECT_EQ(rig.rec.pairs(), expected);
  }
}

}  // namespace
}  // namespace velda::test

// Channel voice state: instrument programming, channel levels and the master
// volume.
#include <gtest/gtest.h>

#include "tests/fixture.h"

namespace velda::test {
namespace {

// The module defines instrument 2 alone, its eleven bytes counting up from 50h, beside one empty
// pattern. start() is left to the test, which then clears the recorder so that the writes of
// starting do not count.
Rig loaded_rig() {
  ModuleBuilder b;
  b.instrument(numbered_instrument(2, 0x50));
  b.pattern({});
  return Rig(b.build());
}

// The expected pairs show how a record maps to registers: within a pair the modulator is written
// first but takes the later byte, 29h getting 51h and 2Ch getting 50h. C4h comes last with byte 8,
// after bytes 10 and 9 have gone to E9h and ECh.
TEST(InstrumentLoad, ChannelFourWritesElevenRegistersInOrder) {
  Rig rig = loaded_rig();
  ASSERT_EQ(rig.start(), load_accepted);
  rig.rec.clear();
  // Seeded with values outside 50h to 5Ah, so a load that touched the key block or the frequency
  // would show below.
  rig.p().chan_level[4] = 0x07;
  rig.p().chan_key_block[4] = 0x2D;
  rig.p().chan_fnum_lo[4] = 0x11;
  rig.p().instrument_load(4, 2);
  // Record bytes are 50h + index.
  EXPECT_EQ(rig.rec.pairs(), (RegValues{{0x29, 0x51},
                                        {0x2C, 0x50},
                                        {0x49, 0x53},
                                        {0x4C, 0x52},
                                        {0x69, 0x55},
                                        {0x6C, 0x54},
                                        {0x89, 0x57},
                                        {0x8C, 0x56},
                                        {0xE9, 0x5A},
                                        {0xEC, 0x59},
                                        {0xC4, 0x58}}));
  EXPECT_EQ(rig.p().chan_level[4], 0x52);  // record byte 2, unscaled
  EXPECT_EQ(rig.p().chan_key_block[4], 0x2D);
  EXPECT_EQ(rig.p().chan_fnum_lo[4], 0x11);
}

TEST(InstrumentLoad, UndefinedInstrumentWritesNothing) {
  Rig rig = loaded_rig();
  ASSERT_EQ(rig.start(), load_accepted);
  rig.rec.clear();
  rig.p().chan_level[4] = 0x87;
  for (uint8_t inst : {1, 3, 17, 31}) rig.p().instrument_load(4, inst);
  EXPECT_TRUE(rig.rec.pairs().empty());
  EXPECT_EQ(rig.p().chan_level[4], 0x87);
}

TEST(ChannelSetVolume, ScalesByMasterAndKeepsKeyScaleBits) {
  struct Case {
    uint8_t master, level_before, volume, written;
  };
  // The low six bits are attenuation: volume * master / 64, rounded down and then held to 63, is
  // taken from 63 and written under the old top two bits. Volume 47 at master 48 gives 35, 63 - 35
  // = 1Ch, and 90h keeps its 80h: 9Ch. Volume 100 at master 32 gives 50, hence 0Dh, so the clamp
  // follows the scaling.
  const Case cases[] = {
      {64, 0x00, 63, 0x00},  {64, 0x00, 64, 0x00},  // level 64 clamps to 63
      {64, 0x00, 255, 0x00}, {32, 0x00, 63, 0x20},  {32, 0x00, 100, 0x0D},
      {0, 0x00, 63, 0x3F},   {0, 0xC5, 255, 0xFF},  {64, 0x80, 0, 0xBF},
      {64, 0x7F, 40, 0x57},  {48, 0x90, 47, 0x9C},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "master " << int(c.master) << " volume " << int(c.volume));
    for (uint8_t ch : {0, 4, 8}) {
      Rig rig;
      rig.p().master_volume = c.master;
      rig.p().chan_level[ch] = c.level_before;
      rig.p().channel_set_volume(ch, c.volume);
      EXPECT_EQ(rig.rec.pairs(), (RegValues{{kCarrierLevel[ch], c.written}}));
      EXPECT_EQ(rig.p().chan_level[ch], c.written);
    }
  }
}

TEST(ChannelReapplyVolume, RescalesTheStoredLevel) {
  Rig rig;
  rig.p().master_volume = 48;
  rig.p().chan_level[2] = 0x90;  // volume 47
  rig.p().channel_reapply_volume(2);
  EXPECT_EQ(rig.rec.pairs(), (RegValues{{0x45, 0x9C}}));  // level 35
}

TEST(PlayerSetVolume, AboveSixtyFourIsIgnored) {
  Rig rig;
  rig.p().chan_level[0] = 0x10;
  rig.p().player_set_volume(65);
  rig.p().player_set_volume(255);
  EXPECT_TRUE(rig.rec.pairs().empty());
  EXPECT_EQ(rig.p().master_volume, 64);
  EXPECT_EQ(rig.p().chan_level[0], 0x10);
}

TEST(PlayerSetVolume, SixtyFourRepeatsEveryLevelFromChannelEightDown) {
  Rig rig;
  // The key-scale bits run through their four values while the attenuation climbs from 0 to 40,
  // below 64, so it never carries into them. Master 64 scales by one and leaves the stored levels
  // as they are.
  for (uint8_t ch = 0; ch < 9; ++ch) rig.p().chan_level[ch] = static_cast<uint8_t>(0x40 * (ch % 4) + ch * 5);
  rig.p().player_set_volume(64);
  RegValues expected;
  for (int ch = 8; ch >= 0; --ch) expected.emplace_back(kCarrierLevel[ch], rig.p().chan_level[ch]);
  EXPECT_EQ(rig.rec.pairs(), expected);
  EXPECT_EQ(expected.front(), RegValue(0x55, 0x40 * 0 + 40));
  EXPECT_EQ(expected.back(), RegValue(0x43, 0x00));
  EXPECT_TRUE(rig.pc().interrupts_enabled());
}

// Rescaling compounds: the stored level is already scaled.
TEST(PlayerSetVolume, RescalingCompounds) {
  struct Case {
    std::vector<uint8_t> volumes;
    std::vector<uint8_t> levels;  // channel 0's level after each call
  };
  // From level 0, volume 63 gives 63 * 63 / 64 = 62, level 1. Then 62 * 62 / 64 gives 60, level 3;
  // 60 * 63 / 64 gives 59, level 4; and 64 changes nothing. After volume 0 nothing is left to
  // scale, so 64 cannot bring the sound back.
  const Case cases[] = {
      {{63, 62, 63, 64}, {0x01, 0x03, 0x04, 0x04}},
      {{63, 63, 63, 63, 63}, {0x01, 0x02, 0x03, 0x04, 0x05}},
      {{0, 64}, {0x3F, 0x3F}},
      {{32, 64}, {0x20, 0x20}},
  };
  for (const Case& c : cases) {
    Rig rig;
    for (size_t i = 0; i < c.volumes.size(); ++i) {
      rig.p().player_set_volume(c.volumes[i]);
      EXPECT_EQ(rig.p().master_volume, c.volumes[i]);
      for (uint8_t ch = 0; ch < 9; ++ch) EXPECT_EQ(rig.p().chan_level[ch], c.levels[i]) << "call " << i;
      EXPECT_EQ(rig.rec.chip[0x43], c.levels[i]);
      EXPECT_EQ(rig.rec.chip[0x55], c.levels[i]);
    }
  }
}

// After volume 0 and back to 64, a channel's level comes back only when it
// is set anew: here by a note with an instrument.
TEST(PlayerSetVolume, LevelReturnsOnlyWhenSetAnew) {
  Rig rig = loaded_rig();
  ASSERT_EQ(rig.start(), load_accepted);
  rig.p().player_set_volume(0);
  rig.p().player_set_volume(64);
  EXPECT_EQ(rig.p().chan_level[1], 0x3F);
  rig.rec.clear();
  rig.p().note_entry(1, 0x31, 0x20, 0);  // instrument 2 (level byte 52h)
  EXPECT_EQ(rig.p().chan_level[1], 0x52);
  // Channel 0 had no note, so it stays at full attenuation although the master volume is 64 again.
  EXPECT_EQ(rig.p().chan_level[0], 0x3F);
}

// The volume keys pass the user's volume on at once, also when a bound
// holds it: "+" at 64 calls player_set_volume(64) again.
TEST(VolumeKeys, AreClampedAndStillPassedOn) {
  Rig rig;
  rig.session.apply(host::Action::plus);
  EXPECT_EQ(rig.rec.take().size(), 9u);
  EXPECT_EQ(rig.p().master_volume, 64);
  // Sixty-four steps of one lead from 64 to the lower bound; the minus after them must still write
  // nine levels.
  for (int i = 0; i < 64; ++i) rig.session.apply(host::Action::minus);
  EXPECT_EQ(rig.p().master_volume, 0);
  rig.rec.clear();
  rig.session.apply(host::Action::minus);
  EXPECT_EQ(rig.session.user_volume(), 0);
  RegValues expected;
  for (int ch = 8; ch >= 0; --ch) expected.emplace_back(kCarrierLevel[ch], 0x3F);
  EXPECT_EQ(rig.rec.take(), expected);
  EXPECT_EQ(rig.p().master_volume, 0);
}

}  // namespace
}  // namespace velda::test

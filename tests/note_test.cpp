// Note entries and the effect table, called one entry at a time.
#include <gtest/gtest.h>

#include "tests/fixture.h"

namespace velda::test {
namespace {

// Every engine variable a note entry could touch, as bytes.
Bytes snapshot(const Player& p) {
  // Each array contributes its nine channels. The order position and the line pointer are not part
  // of the snapshot, so two equal snapshots say nothing about those.
  Bytes out;
  auto add = [&out](const uint8_t* b, size_t n) { out.insert(out.end(), b, b + n); };
  // The slides are signed; the cast copies their bit patterns. The count 9 is in bytes, which
  // matches nine channels because an element is one byte.
  add(reinterpret_cast<const uint8_t*>(p.pitch_slide), 9);
  add(reinterpret_cast<const uint8_t*>(p.volume_slide), 9);
  add(p.porta_active, 9);
  add(p.porta_speed, 9);
  add(p.porta_target_lo, 9);
  add(p.porta_target_hi, 9);
  add(p.chan_level, 9);
  add(p.chan_fnum_lo, 9);
  add(p.chan_key_block, 9);
  out.push_back(p.speed);
  out.push_back(p.master_volume);
  out.push_back(p.tick_countdown);
  out.push_back(p.line_no);
  return out;
}

// Instrument 2: bytes 8Eh..98h (carrier level byte 90h: key scale level 2,
// volume 47). Instrument 17: bytes 40h..4Ah.
class NoteEntryTest : public testing::Test {
 protected:
  // Runs before each test, and SlideToNoteWithNoteSetsTargetOnly calls it again for a fresh
  // player. Clearing the record drops the 217 writes made by loading.
  void SetUp() override {
    ModuleBuilder b;
    b.instrument(numbered_instrument(2, 0x8E));
    b.instrument(numbered_instrument(17, 0x40));
    b.pattern({});
    rig = std::make_unique<Rig>(b.build());
    ASSERT_EQ(rig->start(), load_accepted);
    rig->rec.clear();
  }
  Player& p() { return rig->p(); }
  // Taking the writes also empties the record, so a later call returns just what was written
  // since.
  RegValues writes() { return rig->rec.take(); }

  std::unique_ptr<Rig> rig;
};

// Channel 4 has its modulator at offset 09h and its carrier at 0Ch. In the data the carrier byte
// comes first in each pair, but the modulator register is written first, hence b(1) before b(0).
// Byte 8, for register C4h, is written last, after the waveform bytes 9 and 10.
RegValues instrument_writes_ch4(uint8_t base) {
  auto b = [base](int i) { return static_cast<uint8_t>(base + i); };
  return {{0x29, b(1)}, {0x2C, b(0)}, {0x49, b(3)}, {0x4C, b(2)},  {0x69, b(5)}, {0x6C, b(4)},
          {0x89, b(7)}, {0x8C, b(6)}, {0xE9, b(10)}, {0xEC, b(9)}, {0xC4, b(8)}};
}

RegValues concat(std::initializer_list<RegValues> parts) {
  RegValues out;
  for (const RegValues& r : parts) out.insert(out.end(), r.begin(), r.end());
  return out;
}

TEST_F(NoteEntryTest, NoteWithInstrumentOnChannelFour) {
  p().master_volume = 48;
  p().chan_key_block[4] = 0x2D;
  EXPECT_EQ(p().note_entry(4, 0x35, 0x20, 0), no_break);
  // The old note is keyed off first by clearing bit 5, 2Dh to 0Dh. The instrument load then puts
  // the raw level 90h into 4Ch, and the scaled level replaces it before the key on: volume 47 * 48
  // / 64 = 35, attenuation 28 = 1Ch, with the key scale bits 80h kept, gives 9Ch.
  EXPECT_EQ(writes(), concat({{{0xB4, 0x0D}},
                              instrument_writes_ch4(0x8E),
                              {{0x4C, 0x9C}, {0xA4, 0xCA}, {0xB4, 0x2D}}}));
  EXPECT_EQ(p().chan_key_block[4], 0x2D);
  EXPECT_EQ(p().chan_fnum_lo[4], 0xCA);
  EXPECT_EQ(p().chan_level[4], 0x9C);
}

TEST_F(NoteEntryTest, InstrumentSeventeenUsesNoteBit7) {
  p().master_volume = 48;
  p().chan_key_block[4] = 0x2D;
  // The high half of the second byte gives 1, and bit 7 of the note byte adds 16. The remaining
  // 35h is the same octave 3, note 5 as above.
  EXPECT_EQ(p().note_entry(4, 0xB5, 0x10, 0), no_break);
  // Level 42h: volume 61, scaled by 48 to 45, attenuation 12h.
  EXPECT_EQ(writes(), concat({{{0xB4, 0x0D}},
                              instrument_writes_ch4(0x40),
                              {{0x4C, 0x52}, {0xA4, 0xCA}, {0xB4, 0x2D}}}));
}

TEST_F(NoteEntryTest, NoteWithoutInstrumentRescalesAndKeysOn) {
  p().chan_level[4] = 0x8A;
  p().chan_key_block[4] = 0x3F;
  p().note_entry(4, 0x35, 0x00, 0);
  // Master volume is 64 after loading, so rescaling gives 8Ah back unchanged. The level is written
  // all the same.
  EXPECT_EQ(writes(), (RegValues{{0xB4, 0x1F}, {0x4C, 0x8A}, {0xA4, 0xCA}, {0xB4, 0x2D}}));
}

TEST_F(NoteEntryTest, EveryNoteFieldAndOctave) {
  const uint16_t fnum[12] = {0x16B, 0x181, 0x198, 0x1B0, 0x1CA, 0x1E5,
                             0x202, 0x220, 0x241, 0x263, 0x287, 0x2AE};
  for (uint8_t octave = 0; octave < 8; ++octave) {
    for (uint8_t n = 1; n <= 12; ++n) {
      p().note_entry(0, static_cast<uint8_t>(octave << 4 | n), 0x00, 0);
      RegValues w = writes();
      ASSERT_EQ(w.size(), 4u);
      uint8_t b0 = static_cast<uint8_t>(0x20 | octave << 2 | fnum[n - 1] >> 8);
      EXPECT_EQ(w[2], RegValue(0xA0, fnum[n - 1] & 0xFF));
      EXPECT_EQ(w[3], RegValue(0xB0, b0));
      // Pitch counts 344 steps to an octave, with F-number 342 as step 0. Octave 3, note 5 is 3 *
      // 344 + 458 - 342 = 1148.
      EXPECT_EQ(p().pitch_get(0), octave * 344 + fnum[n - 1] - 342);
    }
  }
  p().note_entry(0, 0x01, 0x00, 0);
  // The key off value comes from the note before: octave 7, note 12 left 3Eh in the shadow, which
  // without bit 5 is 1Eh.
  EXPECT_EQ(writes(), (RegValues{{0xB0, 0x1E}, {0x43, 0x00}, {0xA0, 0x6B}, {0xB0, 0x21}}));
  p().note_entry(0, 0x7C, 0x00, 0);
  EXPECT_EQ(writes(), (RegValues{{0xB0, 0x01}, {0x43, 0x00}, {0xA0, 0xAE}, {0xB0, 0x3E}}));
}

TEST_F(NoteEntryTest, KeyOffWithInstrumentLoadsButDoesNotKeyOn) {
  p().chan_key_block[4] = 0x2D;
  p().chan_fnum_lo[4] = 0xCA;
  p().master_volume = 32;
  // Note field 15 is key off. The instrument is still loaded, and its level stays at the raw 90h
  // although master volume is 32; scaling would have made it A8h.
  p().note_entry(4, 0x3F, 0x20, 0);
  EXPECT_EQ(writes(), concat({{{0xB4, 0x0D}}, instrument_writes_ch4(0x8E)}));
  EXPECT_EQ(p().chan_key_block[4], 0x0D);
  EXPECT_EQ(p().chan_fnum_lo[4], 0xCA);
  EXPECT_EQ(p().chan_level[4], 0x90);  // unscaled: no level write follows
}

TEST_F(NoteEntryTest, NoNoteLoadsNoInstrument) {
  p().chan_key_block[2] = 0x2D;
  Bytes before = snapshot(p());
  // A note byte of 0 means no note, so the instrument number is passed over and the sounding
  // channel is not even keyed off. Effect 0 ignores the parameter 77h.
  EXPECT_EQ(p().note_entry(2, 0x00, 0x20, 0x77), no_break);
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(snapshot(p()), before);
}

TEST_F(NoteEntryTest, SlideToNoteWithoutNote) {
  p().porta_target_lo[3] = 0x34;
  p().porta_target_hi[3] = 0x12;
  // Without a note the earlier target stays in force; effect 3 just sets the speed and switches
  // the slide on again.
  p().note_entry(3, 0x00, 0x23, 0x09);
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(p().porta_speed[3], 9);
  EXPECT_EQ(p().porta_active[3], 1);
  EXPECT_EQ(p().porta_target(3), 0x1234);
  p().porta_active[3] = 0;
  p().note_entry(3, 0x00, 0x03, 0x00);  // parameter 0 keeps the speed
  EXPECT_EQ(p().porta_speed[3], 9);
  EXPECT_EQ(p().porta_active[3], 1);
}

TEST_F(NoteEntryTest, SlideToNoteWithNoteSetsTargetOnly) {
  struct Case {
    uint8_t note, inst_effect, param;
    uint16_t target;
    uint8_t speed_after;
  };
  // The target is on the pitch scale. For 47h, octave 4 and note 7 with F-number 202h = 514, it is
  // 4 * 344 + 514 - 342 = 1548. The last two cases are the lowest and the highest note, 21 and
  // 2752.
  const Case cases[] = {
      {0x47, 0x13, 5, 1548, 5},  // instrument 1 is named but not loaded
      {0x47, 0x13, 0, 1548, 1},  // speed kept (1 from program start)
      {0xB5, 0x03, 7, 1148, 7},  // bit 7 plays no part
      {0x01, 0x23, 2, 21, 2},
      {0x7C, 0x03, 2, 2752, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "note " << std::hex << int(c.note));
    // Builds a new player, so the case with parameter 0 finds the starting speed 1 and not the 5
    // of the case before.
    SetUp();
    p().chan_key_block[1] = 0x2D;
    p().chan_level[1] = 0x11;
    EXPECT_EQ(p().note_entry(1, c.note, c.inst_effect, c.param), no_break);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(p().porta_target(1), c.target);
    EXPECT_EQ(p().porta_active[1], 1);
    EXPECT_EQ(p().porta_speed[1], c.speed_after);
    // The channel keeps sounding its old note at its old level; the pitch moves later, in
    // effects_tick.
    EXPECT_EQ(p().chan_key_block[1], 0x2D);
    EXPECT_EQ(p().chan_level[1], 0x11);
  }
}

TEST_F(NoteEntryTest, SlideToNoteWithoutPitchDoesNothing) {
  // These bytes have note field 0, 13, 14 or 15. Since the byte itself is not 0 it counts as a
  // note, and with no pitch to aim at, even the speed 9 is dropped. A note byte of 0 does set the
  // speed, as SlideToNoteWithoutNote shows.
  for (uint8_t n : {0x4F, 0x40, 0x4D, 0x4E, 0x80, 0xCF}) {
    SCOPED_TRACE(int(n));
    Bytes before = snapshot(p());
    EXPECT_EQ(p().note_entry(1, n, 0x23, 0x09), no_break);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(snapshot(p()), before);
  }
}

TEST_F(NoteEntryTest, PatternBreak) {
  // The parameter is the line to continue from. 63 is the last line of a pattern, so 40h and above
  // ask for nothing.
  EXPECT_EQ(p().note_entry(0, 0x00, 0x0D, 0x3F), 63);
  EXPECT_EQ(p().note_entry(0, 0x00, 0x0D, 0x00), 0);
  EXPECT_EQ(p().note_entry(0, 0x00, 0x0D, 0x40), no_break);
  EXPECT_EQ(p().note_entry(0, 0x00, 0x0D, 0xFF), no_break);
  EXPECT_TRUE(writes().empty());
  // With a note: the note's writes are made, then the request is returned.
  EXPECT_EQ(p().note_entry(0, 0x35, 0x2D, 0x14), 20);
  RegValues w = writes();
  // One key off, 11 instrument writes, then level, A0h and B0h.
  ASSERT_EQ(w.size(), 15u);
  EXPECT_EQ(w.back(), RegValue(0xB0, 0x2D));
}

TEST_F(NoteEntryTest, VolumeSlideParameter) {
  // Below 50 the parameter is the slide itself, which lowers the volume. From 50 on the slide is
  // 50 - P, kept in a signed byte: 178 gives -128, and 179 gives -129, which wraps to 127.
  const std::pair<uint8_t, int> cases[] = {{0, 0},     {1, 1},       {49, 49},    {50, 0},
                                           {51, -1},   {99, -49},    {177, -127}, {178, -128},
                                           {179, 127}, {255, 51}};
  for (auto [param, slide] : cases) {
    for (uint8_t effect : {0x0A, 0x05}) {
      SCOPED_TRACE(testing::Message() << "effect " << int(effect) << " P " << int(param));
      // Starts from 99, which no case expects, so that a slide of 0 must really have been stored.
      p().volume_slide[6] = 99;
      p().porta_active[6] = 0;
      p().note_entry(6, 0x00, effect, param);
      EXPECT_EQ(p().volume_slide[6], slide);
      EXPECT_EQ(p().porta_active[6], effect == 0x05 ? 1 : 0);
    }
  }
  EXPECT_TRUE(writes().empty());
}

TEST_F(NoteEntryTest, PitchSlideParameter) {
  struct Case {
    uint8_t effect, param;
    int slide;
  };
  // Effect 1 takes the parameter as a signed byte and effect 2 negates it. Negating -128 gives
  // 128, which wraps back to -128, so both effects agree on 80h.
  const Case cases[] = {{1, 0xFF, -1}, {2, 0xFF, 1},    {1, 0x80, -128}, {2, 0x80, -128},
                        {1, 0x7F, 127}, {2, 0x01, -1}, {1, 0x00, 0},    {2, 0x00, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "effect " << int(c.effect) << " P " << int(c.param));
    p().pitch_slide[7] = 55;
    p().note_entry(7, 0x00, c.effect, c.param);
    EXPECT_EQ(p().pitch_slide[7], c.slide);
  }
  EXPECT_TRUE(writes().empty());
}

TEST_F(NoteEntryTest, SetVolumeAndSetSpeed) {
  p().chan_level[5] = 0xC0 | 0x2A;
  p().note_entry(5, 0x00, 0x0C, 200);
  // Volume 200 is limited to 63, which is attenuation 0; the key scale bits C0h stay. At master
  // volume 32 the same volume becomes 63 * 32 / 64 = 31, attenuation 32, hence E0h.
  EXPECT_EQ(writes(), (RegValues{{0x4D, 0xC0}}));
  p().master_volume = 32;
  p().note_entry(5, 0x00, 0x0C, 63);
  EXPECT_EQ(writes(), (RegValues{{0x4D, 0xE0}}));
  p().note_entry(5, 0x00, 0x0F, 0);
  EXPECT_EQ(p().speed, 0);
  p().note_entry(5, 0x00, 0x0F, 0xFF);
  EXPECT_EQ(p().speed, 0xFF);
  EXPECT_TRUE(writes().empty());
  // With a note, set volume comes after the key on: two level writes.
  p().master_volume = 64;
  p().note_entry(5, 0x35, 0x2C, 10);
  RegValues w = writes();
  ASSERT_EQ(w.size(), 16u);
  // Writes 0 to 11 are the key off and the instrument. Write 12 is the level of the instrument,
  // and write 15 replaces it with volume 10, attenuation 53.
  EXPECT_EQ(w[12], RegValue(0x4D, 0x90));
  EXPECT_EQ(w[14], RegValue(0xB5, 0x2D));
  EXPECT_EQ(w[15], RegValue(0x4D, 0x80 | 53));
}

TEST_F(NoteEntryTest, EffectsWithoutActionDoNothing) {
  for (uint8_t effect : {0x0, 0x4, 0x6, 0x7, 0x8, 0x9, 0xB, 0xE}) {
    SCOPED_TRACE(int(effect));
    Bytes before = snapshot(p());
    EXPECT_EQ(p().note_entry(8, 0x00, effect, 0x23), no_break);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(snapshot(p()), before);
  }
}

TEST_F(NoteEntryTest, SlideToNoteWithVolumeSlideAndANote) {
  p().porta_target_lo[0] = 0x00;
  p().porta_target_hi[0] = 0x04;
  p().porta_speed[0] = 33;
  // Unlike effect 3, effect 5 plays its note as usual. It leaves the target and speed of the slide
  // alone and takes its parameter as a volume slide: 50 - 60 = -10.
  p().note_entry(0, 0x35, 0x05, 60);
  RegValues w = writes();
  ASSERT_EQ(w.size(), 4u);  // key off, level, A0h, B0h: the note is keyed on
  EXPECT_EQ(w[3], RegValue(0xB0, 0x2D));
  EXPECT_EQ(p().volume_slide[0], -10);
  EXPECT_EQ(p().porta_active[0], 1);
  EXPECT_EQ(p().porta_target(0), 0x400);
  EXPECT_EQ(p().porta_speed[0], 33);
}

// Note fields 0, 13 and 14 have no F-number: the channel is keyed off, the
// instrument loaded and the level rescaled, but nothing is keyed on.
TEST_F(NoteEntryTest, NoteFieldWithoutFNumberLeavesTheChannelOff) {
  p().chan_key_block[4] = 0x2D;
  p().chan_fnum_lo[4] = 0xCA;
  p().note_entry(4, 0x80, 0x10, 0);  // instrument 17, note field 0, octave 0
  EXPECT_EQ(writes(), concat({{{0xB4, 0x0D}}, instrument_writes_ch4(0x40), {{0x4C, 0x42}}}));
  for (uint8_t n : {0x3D, 0x3E}) {
    p().note_entry(4, n, 0x00, 0);
    // The channel is already off, yet the key off and the level are written again.
    EXPECT_EQ(writes(), (RegValues{{0xB4, 0x0D}, {0x4C, 0x42}}));
  }
  EXPECT_EQ(p().chan_key_block[4], 0x0D);
  EXPECT_EQ(p().chan_fnum_lo[4], 0xCA);
}

}  // namespace
}  // namespace velda::test

// Loading a module: the header, the sections and the index, the modules that
// are refused, the limits of the format that are played safely, and a sweep
// over truncated and damaged images.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/fixture.h"

namespace velda::test {
namespace {

// With the default flags 06h the speed is 6. The one instrument record starts at 18, right after
// the header, and its 0 byte sits at 30, so the order count is at 31. RefusedWithAReason cuts this
// image at those positions, so a change to the layout here moves its cut points.
Bytes small_module(uint8_t flags = 0x06) {
  ModuleBuilder b;
  b.flags(flags).instrument(numbered_instrument(1, 0x10));
  b.orders({0, 1});
  b.pattern({{0, {note(0, 3, 1, 1)}}});
  b.pattern({});
  return b.build();
}

TEST(ModuleLoad, IndexesTheSections) {
  ModuleBuilder b;
  b.speed(9).description("hi");
  b.instrument(numbered_instrument(3, 0x10)).instrument(numbered_instrument(31, 0x20));
  b.orders({1, 0, 0x80});
  b.pattern({{2, {note(0, 3, 1)}}});
  b.pattern({{5, {note(0, 3, 1)}}});
  Bytes image = b.build();
  Rig rig(image);
  ASSERT_EQ(rig.start(), load_accepted);
  Player& p = rig.p();
  EXPECT_EQ(b.instruments_at, 21u);  // 18 + "hi" + its 0 byte
  EXPECT_EQ(p.module_base, rig.session.image().data());
  // A table entry holds the position of the 11 data bytes, one past the number byte. The first
  // record starts at 21, so its data is at 22; the next starts at 21 + 12 = 33, so its data is at
  // 34. The index is the instrument number minus 1.
  EXPECT_EQ(p.instrument_table[2], 22);
  EXPECT_EQ(p.instrument_table[30], 34);
  for (int i : {0, 1, 3, 29}) EXPECT_EQ(p.instrument_table[i], none) << i;
  // The jump entry 80h counts as an order like the two pattern numbers. The count byte is followed
  // by these 3 bytes, which puts the pattern table at orders_at + 4.
  EXPECT_EQ(p.order_count, 3);
  EXPECT_EQ(p.order_list, b.orders_at + 1);
  EXPECT_EQ(p.pattern_table, b.orders_at + 4);
  EXPECT_EQ(p.pattern_table, b.pattern_table_at);
  EXPECT_EQ(p.speed, 9);
  EXPECT_EQ(p.order_pos, 0);
  EXPECT_EQ(p.line_ptr, b.pattern_at[1]);
  EXPECT_EQ(p.line_no, 0);
  EXPECT_EQ(p.tick_countdown, 0);
  EXPECT_EQ(p.master_volume, 64);
}

TEST(ModuleLoad, HeaderBytesAndFlags) {
  // Bytes 4-15 may hold anything.
  Bytes image = small_module();
  for (int i = 4; i < 16; ++i) image[i] = static_cast<uint8_t>(0xF0 + i);
  EXPECT_EQ(Rig(image).start(), load_accepted);

  // Flags bit 5 changes nothing.
  Rig plain(small_module(0x06)), bit5(small_module(0x26));
  ASSERT_EQ(plain.start(), load_accepted);
  ASSERT_EQ(bit5.start(), load_accepted);
  // 200 ticks at speed 6 run through more than 30 lines, so a difference in timing as well as in
  // loading would show in the recorded writes.
  plain.tick(200);
  bit5.tick(200);
  EXPECT_EQ(plain.rec.pairs(), bit5.rec.pairs());
  EXPECT_EQ(bit5.p().speed, 6);
  EXPECT_EQ(bit5.p().timer_slow, 0);
}

TEST(ModuleLoad, DescriptionOnlyWithFlagsBit7) {
  // Bit 7 with an empty description: the instrument list begins at 19.
  ModuleBuilder b;
  // Setting even an empty description puts its closing 0 byte at 18. The record number is then at
  // 19 and the data at 20.
  b.description("").instrument(numbered_instrument(1, 0x10));
  b.pattern({});
  Rig rig(b.build());
  ASSERT_EQ(rig.start(), load_accepted);
  EXPECT_EQ(rig.p().instrument_table[0], 20);

  // Bit 7 clear: the list begins at 18, even if the bytes there look like
  // text. Here 'A' (41h) is instrument 65, skipped with its 11 bytes.
  Bytes text = ModuleBuilder().build();
  // Takes just the 18 header bytes of a default module; the sections after them are laid out by
  // hand.
  Bytes image(text.begin(), text.begin() + 18);
  const char words[] = "ABCDEFGHIJKL";  // number 'A' and 11 data bytes
  // Copies 12 characters and leaves out the literal's own closing 0, which would otherwise end the
  // instrument list early. They fill 18 to 29, so the number 2 lands at 30 and its data at 31.
  image.insert(image.end(), words, words + 12);
  image.push_back(2);  // instrument 2 at 31
  for (int i = 0; i < 11; ++i) image.push_back(static_cast<uint8_t>(0x60 + i));
  image.push_back(0);
  image.insert(image.end(), {1, 0, 0, 0});  // one order, pattern 0, no records
  Rig text_rig(image);
  ASSERT_EQ(text_rig.start(), load_accepted);
  EXPECT_EQ(text_rig.p().instrument_table[1], 31);
  EXPECT_EQ(text_rig.p().order_count, 1);
}

TEST(ModuleLoad, InstrumentRecords) {
  // Only the 0 byte: nothing is defined and a named instrument loads nothing.
  {
    ModuleBuilder b;
    b.pattern({{0, {note(4, 3, 5, 2)}}});
    Rig rig(b.build());
    ASSERT_EQ(rig.start(), load_accepted);
    for (position pos : rig.p().instrument_table) EXPECT_EQ(pos, none);
    rig.rec.clear();
    rig.tick();
    // Instrument 2 has no position, so the 11 instrument writes are left out. The key off, level,
    // F-number and key on still follow: octave 3, note 5 has F-number 1CAh, giving CAh and 20h | 3
    // << 2 | 1 = 2Dh.
    EXPECT_EQ(rig.rec.pairs(), (RegValues{{0xB4, 0x00}, {0x4C, 0x00}, {0xA4, 0xCA}, {0xB4, 0x2D}}));
  }
  // A later record with the same number replaces the earlier one.
  {
    ModuleBuilder b;
    b.instrument(numbered_instrument(2, 0x10)).instrument(numbered_instrument(2, 0x30));
    b.pattern({{0, {note(4, 3, 5, 2)}}});
    Rig rig(b.build());
    ASSERT_EQ(rig.start(), load_accepted);
    EXPECT_EQ(rig.p().instrument_table[1], 18 + 12 + 1);
    rig.tick();
    // The carrier level is the third data byte, 30h + 2. The earlier record would have given 12h.
    EXPECT_EQ(rig.p().chan_level[4], 0x32);
  }
}

// module_load does not clear instrument_table: numbers that the second
// module does not define keep the first module's positions.
TEST(ModuleLoad, InstrumentTableIsNotCleared) {
  Bytes first = small_module();
  ModuleBuilder b;
  b.instrument(numbered_instrument(5, 0x10));
  b.pattern({});
  // The player points into the image it was given, as the module_base check in IndexesTheSections
  // shows. This buffer is declared before the rig and so outlives it.
  Bytes second = b.build();
  Rig rig(first);
  ASSERT_EQ(rig.start(), load_accepted);
  ASSERT_EQ(rig.p().module_load(second.data(), static_cast<u32>(second.size())), load_accepted);
  // Instrument 1 keeps position 19 from the first module. In the second image that is where the
  // data of instrument 5 begins, so both entries hold the same position.
  EXPECT_EQ(rig.p().instrument_table[0], 19);
  EXPECT_EQ(rig.p().instrument_table[4], 19);
}

// --- Refused modules ------------------------------------------------------------

TEST(ModuleLimits, RefusedWithAReason) {
  Bytes good = small_module();
  Bytes with_text = [] {
    ModuleBuilder b;
    b.description("words").instrument(numbered_instrument(1, 0x10));
    b.pattern({});
    return b.build();
  }();
  auto prefix = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); };
  // Orders and pattern count are set separately, so a case can name a pattern or a jump target
  // that the module does not have.
  auto module_with_orders = [](std::vector<uint8_t> orders, size_t patterns) {
    ModuleBuilder b;
    b.orders(std::move(orders));
    for (size_t i = 0; i < patterns; ++i) b.pattern({});
    return b.build();
  };
  struct Case {
    const char* what;
    Bytes image;
    LoadResult result;
  };
  // An order byte with bit 7 set jumps to the order in its low 7 bits: with two orders, 82h asks
  // for order 2, one past the last. In the order list 0, 82h, 81h, orders 1 and 2 jump to each
  // other. For the short pattern table, the header, the 0 byte of the instrument list, the order
  // count and two orders take 22 bytes, so 25 bytes leave the second 2-byte entry half there.
  const Case cases[] = {
      {"empty", {}, load_bad_magic},
      {"three bytes", prefix(good, 3), load_bad_magic},
      {"no version byte", prefix(good, 16), load_truncated_header},
      {"no flags byte", prefix(good, 17), load_truncated_header},
      {"description without its 0 byte", prefix(with_text, 18 + 5), load_unended_description},
      {"no instrument list", prefix(good, 18), load_truncated_instruments},
      {"instrument record cut short", prefix(good, 18 + 11), load_truncated_instruments},
      {"instrument list without its 0 byte", prefix(good, 18 + 12), load_truncated_instruments},
      {"no order count", prefix(good, 18 + 13), load_truncated_order_list},
      {"order list cut short", prefix(good, 18 + 14), load_truncated_order_list},
      {"order count 0", module_with_orders({}, 1), load_no_orders},
      {"jump out of range", module_with_orders({0, 0x82}, 1), load_jump_out_of_range},
      {"jump far out of range", module_with_orders({0xFF}, 1), load_jump_out_of_range},
      {"jump cycle", module_with_orders({0x81, 0x80}, 1), load_jump_cycle},
      {"jump to itself", module_with_orders({0, 0x81}, 1), load_jump_cycle},
      {"unreachable cycle", module_with_orders({0, 0x82, 0x81}, 1), load_jump_cycle},
      {"missing pattern table entry", module_with_orders({0, 3}, 2), load_missing_pattern},
      {"pattern table cut short", prefix(module_with_orders({0, 1}, 2), 25), load_missing_pattern},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.image);
    EXPECT_EQ(rig.start(), c.result);
    EXPECT_STRNE(module_reason_text(c.result), module_reason_text(load_accepted));
    EXPECT_GT(std::strlen(module_reason_text(c.result)), 10u);
    // A refusal leaves the player without a module and the timer interrupt with the BIOS handler,
    // so there is nothing to undo afterwards.
    EXPECT_EQ(rig.p().module_base, nullptr);
    EXPECT_EQ(rig.pc().timer_vector(), host::VirtualPc::kBiosTimerHandler);
    // The chip is initialised before the image is judged, even an empty one: 214 reset writes and
    // 3 more.
    EXPECT_EQ(rig.rec.writes.size(), 217u);
  }
}

// --- Limits played safely ---------------------------------------------------------

TEST(ModuleLimits, InstrumentNumbersAbove31AreSkipped) {
  ModuleBuilder b;
  b.instrument(numbered_instrument(32, 0x10));
  b.instrument(numbered_instrument(255, 0x20));
  b.instrument(numbered_instrument(1, 0x30));
  b.pattern({{0, {note(4, 3, 5, 1)}}});
  Rig rig(b.build());
  ASSERT_EQ(rig.start(), load_accepted);
  // A skipped record still takes up its 12 bytes. Two of them move the data of instrument 1 to 18
  // + 24 + 1 = 43.
  EXPECT_EQ(rig.p().instrument_table[0], 18 + 24 + 1);
  for (int i = 1; i < 31; ++i) EXPECT_EQ(rig.p().instrument_table[i], none);
  rig.tick();
  EXPECT_EQ(rig.p().chan_level[4], 0x32);
}

TEST(ModuleLimits, PatternOffsetPastTheEndIsSilent) {
  ModuleBuilder b;
  b.speed(1).orders({0, 1});
  b.pattern({{0, {fx(0, 0xC, 0)}}});
  b.pattern({{0, {fx(1, 0xC, 0)}}});
  Bytes image = b.build();
  // Overwrites the table entry of pattern 0 with F0h FFh, an offset far past the end of this short
  // image. The entry itself is present, so the loader accepts the module.
  image[b.pattern_table_at] = 0xF0;
  image[b.pattern_table_at + 1] = 0xFF;
  Rig rig(image);
  ASSERT_EQ(rig.start(), load_accepted);
  EXPECT_EQ(rig.p().line_ptr, none);
  rig.rec.clear();
  // At speed 1 a line lasts one tick. The pattern without data still takes its 64 lines in
  // silence, and tick 65 starts order 1, where volume 0 on channel 1 writes attenuation 3Fh.
  rig.tick(64);
  EXPECT_TRUE(rig.rec.writes.empty());
  rig.tick();
  EXPECT_EQ(rig.rec.pairs(), (RegValues{{0x44, 0x3F}}));
  EXPECT_EQ(rig.p().order_pos, 1);
}

// The pattern ends where its last whole note entry ends.
TEST(ModuleLimits, PatternDataCutOffByTheEndOfTheFile) {
  ModuleBuilder b;
  b.speed(1);
  b.pattern({{0, {fx(0, 0xC, 1), fx(1, 0xC, 2), fx(2, 0xC, 3)}}, {1, {fx(3, 0xC, 4)}}});
  Bytes whole = b.build();
  struct Case {
    size_t cut;  // bytes removed from the end
    RegValues line0;
  };
  const Case cases[] = {
      {1, {{0x43, 62}, {0x44, 61}, {0x45, 60}}},  // line 1's parameter missing
      {4, {{0x43, 62}, {0x44, 61}, {0x45, 60}}},  // only line 1's line byte left
      {5, {{0x43, 62}, {0x44, 61}, {0x45, 60}}},  // line 1's record missing
      {6, {{0x43, 62}, {0x44, 61}}},              // line 0's last parameter missing
      {9, {{0x43, 62}, {0x44, 61}}},
      {10, {{0x43, 62}}},
      {13, {{0x43, 62}}},
      {14, {}},
      {17, {}},  // only line 0's line byte left
      {18, {}},  // no pattern data: the offset is the end of the file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut);
    Rig rig(Bytes(whole.begin(), whole.end() - c.cut));
    ASSERT_EQ(rig.start(), load_accepted);
    rig.rec.clear();
    rig.tick();
    EXPECT_EQ(rig.rec.pairs(), c.line0);
    rig.rec.clear();
    rig.tick(63);
    EXPECT_TRUE(rig.rec.writes.empty());
  }
}

TEST(ModuleLimits, ChannelsAbove8AreIgnored) {
  ModuleBuilder b;
  b.speed(1);
  b.pattern({{0, {note(9, 3, 5, 0, 0xC, 0), Entry{0x7F, 0x35, 0x00, 0}, fx(2, 0xC, 10), note(12, 3, 5)}},
             {1, {fx(3, 0xC, 20)}}});
  Rig rig(b.build());
  ASSERT_EQ(rig.start(), load_accepted);
  rig.rec.clear();
  rig.tick(2);
  EXPECT_EQ(rig.rec.pairs(), (RegValues{{0x45, 53}, {0x4B, 43}}));
}

TEST(ModuleLimits, ImageLargerThan64KiB) {
  Bytes image = small_module();
  // The module proper stays at the front; the filler takes the image to 70536 bytes, more than a
  // 16-bit position can address.
  image.resize(0x10000 + 5000, 0xAA);
  Rig rig(image);
  ASSERT_EQ(rig.start(), load_accepted);
  rig.tick(500);
  // At speed 6 a pattern lasts 64 * 6 = 384 ticks, so tick 500 falls in the second order.
  EXPECT_EQ(rig.p().order_pos, 1);
}

// --- Sweeps ---------------------------------------------------------------------

// Plays an image that the loader accepted for `ticks` ticks, with a few
// front-end actions along the way; a refused image must name its reason.
void play_or_refuse(const Bytes& image, uint32_t ticks, int* accepted = nullptr) {
  Rig rig(image);
  LoadResult result = rig.start();
  if (result != load_accepted) {
    EXPECT_GT(std::strlen(module_reason_text(result)), 10u);
    // Callers must pass an image whose first 4 bytes are intact. This is why sweep_prefixes starts
    // at 4 bytes.
    EXPECT_NE(result, load_bad_magic) << "a prefix of a module always has its magic";
    return;
  }
  if (accepted) ++*accepted;
  // Counting from 1 places the actions after a whole number of ticks: with 5000 ticks they come
  // after ticks 1666, 2500 and 3333.
  for (uint32_t t = 1; t <= ticks; ++t) {
    rig.tick();
    if (t == ticks / 3) rig.session.apply(host::Action::right);
    if (t == ticks / 2) rig.session.apply(host::Action::minus);
    if (t == 2 * ticks / 3) rig.session.apply(host::Action::left);
  }
  // The front-end actions must not add or swallow timer ticks. Whatever the pattern data held, the
  // position must also lie within 64 lines and within the order list.
  EXPECT_EQ(rig.pc().ticks(), ticks);
  EXPECT_LT(rig.p().line_no, 64);
  EXPECT_LT(rig.p().order_pos, rig.p().order_count);
  // Stopping the player has to give the timer interrupt back to the BIOS handler.
  rig.session.apply(host::Action::esc);
  EXPECT_EQ(rig.pc().timer_vector(), host::VirtualPc::kBiosTimerHandler);
}

void sweep_prefixes(const Bytes& module, const std::string& name) {
  SCOPED_TRACE(name);
  int accepted = 0;
  // The upper bound is included, so the last round plays the complete module.
  for (size_t n = 4; n <= module.size(); ++n) {
    SCOPED_TRACE(testing::Message() << "prefix of " << n << " bytes");
    play_or_refuse(Bytes(module.begin(), module.begin() + n), 5000, &accepted);
    // Ends at the first bad length, as thousands of further lengths could repeat the same failure.
    // HasFailure looks at the whole running test, so a failure from before this call ends the
    // sweep after one prefix too.
    if (testing::Test::HasFailure()) return;
  }
  // Without this check a loader that refused every prefix would pass the sweep.
  EXPECT_GT(accepted, 0);
}

TEST(ModuleSweep, EveryPrefixOfABuiltModule) {
  Bytes module = realistic_module();
  Rig whole(module);
  ASSERT_EQ(whole.start(), load_accepted);
  sweep_prefixes(module, "realistic module");
}

TEST(ModuleSweep, EveryPrefixOfTheExamples) {
  std::vector<std::string> examples = example_modules();
  if (examples.empty()) GTEST_SKIP() << "no examples/*.vdm";
  for (const std::string& path : examples) {
    Bytes module = read_source_file(path);
    // Tells a file that could not be read from one that the loader refuses.
    ASSERT_FALSE(module.empty()) << path;
    Rig whole(module);
    EXPECT_EQ(whole.start(), load_accepted) << path;
    sweep_prefixes(module, path);
  }
}

// Every byte of a built module replaced by a few telling values.
TEST(ModuleSweep, EveryByteDamaged) {
  Bytes module = realistic_module();
  for (size_t i = 0; i < module.size(); ++i) {
    for (uint8_t v : {0x00, 0x7F, 0x80, 0xFF}) {
      SCOPED_TRACE(testing::Message() << "byte " << i << " = " << int(v));
      Bytes image = module;
      image[i] = v;
      Rig rig(image);
      // Damage may make the loader refuse the image for whatever reason, the magic included, so
      // the result is not compared. An accepted image has to keep its position within bounds for
      // 3000 ticks.
      if (rig.start() != load_accepted) continue;
      rig.tick(3000);
      EXPECT_LT(rig.p().line_no, 64);
      EXPECT_LT(rig.p().order_pos, rig.p().order_count);
      if (testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace velda::test

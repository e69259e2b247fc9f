// The sequencer: line ticks, speed, order positions, pattern breaks and the
// front end's order moves, played through whole ticks.
#include <gtest/gtest.h>

#include <tuple>

#include "tests/fixture.h"

namespace velda::test {
namespace {

// A marker entry: set volume on channel `pattern` with the line number as
// the volume, so that the level write tells which record was played.
Entry marker(uint8_t pattern, uint8_t line) { return fx(pattern, 0xC, line); }
Entry brk(uint8_t channel, uint8_t target) { return fx(channel, 0xD, target); }

// (tick, pattern, line) of every marker played, from the level writes.
using Play = std::tuple<uint32_t, int, int>;
std::vector<Play> plays(const Recorder& rec) {
  std::vector<Play> out;
  for (const Write& w : rec.writes) {
    if (w.tick == 0) continue;
    for (int ch = 0; ch < 9; ++ch)
      if (w.reg == kCarrierLevel[ch]) out.emplace_back(w.tick, ch, 63 - (w.value & 0x3F));
  }
  return out;
}

struct Played : Rig {
  explicit Played(const ModuleBuilder& b) : Rig(b.build()) {
    EXPECT_EQ(start(), load_accepted);
    rec.clear();
  }
  std::vector<Play> run(uint32_t ticks) {
    tick(ticks);
    return plays(rec);
  }
  uint8_t line_at_ptr() { return p().image_byte(p().line_ptr) & 0x7F; }
};

TEST(Sequencer, LineTicksEverySpeedTicks) {
  ModuleBuilder b;
  b.speed(3).orders({0, 1});
  b.pattern({{0, {marker(0, 0)}}, {1, {marker(0, 1)}}, {63, {marker(0, 63)}}});
  b.pattern({{0, {marker(1, 0)}}});
  Played r(b);
  Player& p = r.p();
  EXPECT_EQ(p.line_no, 0);
  EXPECT_EQ(p.tick_countdown, 0);
  r.tick();
  EXPECT_EQ(p.line_no, 1);
  EXPECT_EQ(p.tick_countdown, 2);
  r.tick(2);
  EXPECT_EQ(p.line_no, 1);
  EXPECT_EQ(p.tick_countdown, 0);
  EXPECT_EQ(plays(r.rec), (std::vector<Play>{{1, 0, 0}}));
  r.tick(190);
  EXPECT_EQ(plays(r.rec), (std::vector<Play>{{1, 0, 0}, {4, 0, 1}, {190, 0, 63}, {193, 1, 0}}));
  EXPECT_EQ(p.order_pos, 1);
  EXPECT_EQ(p.line_no, 1);
}

TEST(Sequencer, SpeedOneAndSpeedZero) {
  {
    ModuleBuilder b;
    b.speed(1).orders({0, 1});
    b.pattern({{0, {marker(0, 0)}}, {5, {marker(0, 5)}}});
    b.pattern({{0, {marker(1, 0)}}});
    Played r(b);
    EXPECT_EQ(r.run(65), (std::vector<Play>{{1, 0, 0}, {6, 0, 5}, {65, 1, 0}}));
  }
  {
    ModuleBuilder b;
    b.speed(0);
    b.pattern({{0, {marker(0, 0)}}, {1, {marker(0, 1)}}});
    Played r(b);
    r.tick();
    EXPECT_EQ(r.p().tick_countdown, 255);
    EXPECT_EQ(r.run(256), (std::vector<Play>{{1, 0, 0}, {257, 0, 1}}));
  }
}

// How long a line that holds a break lasts, and which of its entries act.
TEST(PatternBreak, LineLengthAndEntriesProcessed) {
  struct Case {
    const char* what;
    uint8_t speed;
    std::vector<Entry> line;
    uint32_t next_line_tick;
    uint8_t speed_after;
  };
  const Case cases[] = {
      {"speed + 1 ticks", 3, {brk(5, 0)}, 5, 3},
      {"speed 0: one tick", 0, {brk(5, 0)}, 2, 0},
      {"speed 1: two ticks", 1, {brk(5, 0)}, 3, 1},
      {"set speed before the break", 3, {fx(6, 0xF, 5), brk(5, 0)}, 7, 5},
      {"set speed after the break is not read", 3, {brk(5, 0), fx(6, 0xF, 5)}, 5, 3},
      {"break to 64 is no break", 2, {brk(5, 0x40)}, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModuleBuilder b;
    b.speed(c.speed).orders({0, 1});
    std::vector<Entry> line = {marker(0, 0)};
    line.insert(line.end(), c.line.begin(), c.line.end());
    line.push_back(marker(2, 9));
    b.pattern({{0, line}, {1, {marker(0, 1)}}});
    b.pattern({{0, {marker(1, 0)}}});
    Played r(b);
    r.tick();
    bool broke = r.p().order_pos == 1;
    std::vector<Play> first = broke ? std::vector<Play>{{1, 0, 0}} : std::vector<Play>{{1, 0, 0}, {1, 2, 9}};
    EXPECT_EQ(plays(r.rec), first);
    EXPECT_EQ(r.p().speed, c.speed_after);
    r.tick(c.next_line_tick - 2);
    EXPECT_EQ(plays(r.rec), first);
    r.tick();
    Play next = broke ? Play{c.next_line_tick, 1, 0} : Play{c.next_line_tick, 0, 1};
    first.push_back(next);
    EXPECT_EQ(plays(r.rec), first);
  }
}

TEST(PatternBreak, EntryWithANoteSoundsAndLaterEntriesAreSkipped) {
  ModuleBuilder b;
  b.speed(2).orders({0, 1});
  b.pattern({{0, {note(2, 3, 5, 0, 0xD, 0), note(3, 3, 5), note(0, 3, 5)}}});
  b.pattern({});
  Played r(b);
  r.tick();
  EXPECT_EQ(r.rec.pairs_of_tick(1), (RegValues{{0xB2, 0x00}, {0x45, 0x00}, {0xA2, 0xCA}, {0xB2, 0x2D}}));
}

TEST(PatternBreak, TargetSearch) {
  struct Case {
    const char* what;
    std::vector<uint8_t> orders;
    uint8_t target;
    int ptr_line;                // line of the record at line_ptr after the break; -1: none
    std::vector<Play> expected;  // speed 2, the break on line 0 of position 0
  };
  // Pattern 1: records at 16 and 24. Pattern 2: records at 5 and 10.
  // Pattern 3: records at 0 and 40, stored right after pattern 2's: the
  // search must not run on into them. Pattern 4: none.
  const Case cases[] = {
      {"to 20 between records", {0, 1}, 20, 24, {{1, 0, 0}, {12, 1, 24}, {92, 0, 0}}},
      {"to a record's own line", {0, 1}, 16, 16, {{1, 0, 0}, {4, 1, 16}, {20, 1, 24}, {100, 0, 0}}},
      {"to 0", {0, 1}, 0, 16, {{1, 0, 0}, {36, 1, 16}, {52, 1, 24}, {132, 0, 0}}},
      {"beyond the last record", {0, 2, 3}, 30, -1, {{1, 0, 0}, {72, 3, 0}}},
      {"to the last record", {0, 2}, 10, 10, {{1, 0, 0}, {4, 2, 10}, {112, 0, 0}}},
      {"into a pattern without records", {0, 4, 3}, 3, -1, {{1, 0, 0}, {126, 3, 0}}},
      {"to 63", {0, 1}, 63, -1, {{1, 0, 0}, {6, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModuleBuilder b;
    b.speed(2).orders(c.orders);
    b.pattern({{0, {marker(0, 0), brk(8, c.target)}}});
    b.pattern({{16, {marker(1, 16)}}, {24, {marker(1, 24)}}});
    b.pattern({{5, {marker(2, 5)}}, {10, {marker(2, 10)}}});
    b.pattern({{0, {marker(3, 0)}}, {40, {marker(3, 40)}}});
    b.pattern({});
    Played r(b);
    r.tick();
    EXPECT_EQ(r.p().order_pos, 1);
    EXPECT_EQ(r.p().line_no, c.target);
    EXPECT_EQ(r.p().tick_countdown, 2);
    if (c.ptr_line < 0)
      EXPECT_EQ(r.p().line_ptr, none);
    else
      EXPECT_EQ(r.line_at_ptr(), c.ptr_line);
    EXPECT_EQ(r.run(std::get<0>(c.expected.back()) - 1), c.expected);
  }
}

// The break moves the order position on once: at the last position to
// position 0 or where a jump entry there leads; on line 63 without a second
// advance for the wrap of line_no.
TEST(PatternBreak, OrderAdvance) {
  struct Case {
    const char* what;
    std::vector<uint8_t> orders;
    uint32_t break_tick;
    uint16_t order_after;
  };
  // Pattern 0: marker at 0. Pattern 1: break to 0 at line 0.
  // Pattern 2: marker at 0, break to 0 at line 63.
  const Case cases[] = {
      {"at the last position", {0, 1}, 65, 0},
      {"at the last position, position 0 a jump", {0x82, 1, 0, 1}, 65, 2},
      {"onto a jump entry back", {0, 1, 0x81}, 65, 1},
      {"on line 63", {2, 0, 1}, 64, 1},
      {"order count 1", {1}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModuleBuilder b;
    b.speed(1).orders(c.orders);
    b.pattern({{0, {marker(0, 0)}}});
    b.pattern({{0, {marker(1, 0), brk(8, 0)}}});
    b.pattern({{0, {marker(2, 0)}}, {63, {marker(2, 63), brk(8, 0)}}});
    Played r(b);
    // Run up to the break and check where it went.
    while (r.pc().ticks() < c.break_tick) r.tick();
    EXPECT_EQ(r.p().order_pos, c.order_after);
    EXPECT_EQ(r.p().line_no, 0);
    r.rec.clear();
    r.tick(2);
    int pattern = c.orders[c.order_after];
    EXPECT_EQ(plays(r.rec), (std::vector<Play>{{c.break_tick + 2, pattern, 0}}));
  }
}

// A pattern whose last record is at line 10 is followed in the image by the
// next pattern's records; none of them is read for lines 11..63.
TEST(Sequencer, LastRecordEndsThePatternsData) {
  ModuleBuilder b;
  b.speed(1).orders({0, 1});
  b.pattern({{0, {marker(0, 0)}}, {10, {marker(0, 10)}}});
  b.pattern({{11, {marker(1, 11)}}, {20, {marker(1, 20)}}});
  Played r(b);
  EXPECT_EQ(r.run(130), (std::vector<Play>{{1, 0, 0}, {11, 0, 10}, {76, 1, 11}, {85, 1, 20}, {129, 0, 0}}));
}

// Records for lines above 63, or not above their predecessor, are never
// played, and the pattern's records after them are not reached.
TEST(Sequencer, RecordsOutOfOrderAreNeverPlayed) {
  ModuleBuilder b;
  b.speed(1);
  b.pattern({{5, {marker(0, 5)}}, {3, {marker(1, 3)}}, {7, {marker(2, 7)}}});
  Played r(b);
  EXPECT_EQ(r.run(200), (std::vector<Play>{{6, 0, 5}, {70, 0, 5}, {134, 0, 5}, {198, 0, 5}}));
}

TEST(Sequencer, EmptyPatternClearsSlidesOnEveryLine) {
  ModuleBuilder b;
  b.speed(2).orders({1, 0});
  b.pattern({{0, {marker(0, 0)}}});
  b.pattern({});
  Played r(b);
  EXPECT_EQ(r.p().line_ptr, none);
  Player& p = r.p();
  for (int line = 0; line < 64; ++line) {
    p.pitch_slide[3] = 1;
    p.volume_slide[4] = 1;
    p.porta_active[5] = 1;
    r.tick();  // line tick: cleared before effects_tick runs
    EXPECT_EQ(p.pitch_slide[3], 0);
    EXPECT_EQ(p.volume_slide[4], 0);
    EXPECT_EQ(p.porta_active[5], 0);
    r.tick();
  }
  EXPECT_TRUE(r.rec.writes.empty());
  EXPECT_EQ(p.order_pos, 1);
  r.tick();
  EXPECT_EQ(plays(r.rec), (std::vector<Play>{{129, 0, 0}}));
}

// Slides act on the line tick itself, after the line's entries, and last
// until the next line tick.
TEST(Sequencer, SlidesRunFromTheirLineTickToTheNext) {
  ModuleBuilder b;
  b.speed(3);
  b.pattern({{0, {note(1, 2, 1, 0, 0x1, 4)}}});
  Played r(b);
  r.tick();
  EXPECT_EQ(r.rec.pairs_of_tick(1), (RegValues{{0xB1, 0x00}, {0x44, 0x00}, {0xA1, 0x6B}, {0xB1, 0x29},
                                               {0xB1, 0x29}, {0xA1, 0x6F}}));
  r.tick(3);
  EXPECT_EQ(r.rec.pairs_of_tick(2), (RegValues{{0xB1, 0x29}, {0xA1, 0x73}}));
  EXPECT_EQ(r.rec.pairs_of_tick(3), (RegValues{{0xB1, 0x29}, {0xA1, 0x77}}));
  EXPECT_TRUE(r.rec.pairs_of_tick(4).empty());
}

class OrderMoves : public testing::Test {
 protected:
  // Position 1 is a jump to position 3.
  void SetUp() override {
    ModuleBuilder b;
    b.speed(4).orders({0, 0x83, 1, 2});
    b.pattern({{0, {marker(0, 0), note(4, 3, 5, 0, 0x1, 2)}}});
    b.pattern({{0, {marker(1, 0)}}});
    b.pattern({{0, {marker(2, 0)}}});
    r = std::make_unique<Played>(b);
  }
  std::unique_ptr<Played> r;
};

TEST_F(OrderMoves, NextPrevAndTheEnds) {
  Player& p = r->p();
  p.player_prev_order();  // at position 0: nothing
  EXPECT_TRUE(r->rec.writes.empty());
  EXPECT_EQ(p.order_pos, 0);
  EXPECT_NE(p.line_ptr, none);

  p.player_next_order();  // onto the jump entry: lands on its target
  EXPECT_EQ(p.order_pos, 3);
  EXPECT_EQ(r->rec.writes.size(), 214u);
  EXPECT_EQ(r->line_at_ptr(), 0);
  p.player_next_order();  // the last position wraps to 0
  EXPECT_EQ(p.order_pos, 0);
  p.player_prev_order();
  EXPECT_EQ(p.order_pos, 0);
  p.player_next_order();
  p.player_prev_order();  // from 3 to 2
  EXPECT_EQ(p.order_pos, 2);
  p.player_prev_order();  // from 2 to 1, a jump to 3
  EXPECT_EQ(p.order_pos, 3);
  EXPECT_TRUE(r->pc().interrupts_enabled());
}

// The move resets the chip and shows line 0 at once; the rest of the current
// line's ticks pass, with its slides still running from the shadows, before
// line 0 of the new position is read.
TEST_F(OrderMoves, NextKeepsTheCountdownAndTheSlides) {
  Player& p = r->p();
  r->tick();
  EXPECT_EQ(p.line_no, 1);
  EXPECT_EQ(p.tick_countdown, 3);
  uint8_t key_block = p.chan_key_block[4];
  r->rec.clear();
  r->session.apply(host::Action::right);
  EXPECT_EQ(r->rec.writes.size(), 214u);
  EXPECT_EQ(p.line_no, 0);
  EXPECT_EQ(p.tick_countdown, 3);
  EXPECT_EQ(p.chan_key_block[4], key_block);
  r->rec.clear();
  r->tick(3);
  for (uint32_t t = 2; t <= 4; ++t) {
    RegValues w = r->rec.pairs_of_tick(t);
    ASSERT_EQ(w.size(), 2u) << t;
    EXPECT_EQ(w[0], RegValue(0xB4, key_block));
  }
  r->rec.clear();
  r->tick();
  EXPECT_EQ(plays(r->rec), (std::vector<Play>{{5, 2, 0}}));
  EXPECT_EQ(r->rec.pairs_of_tick(5).size(), 1u);  // the slide has been cleared
}

TEST(OrderList, PrevFromPositionOneGoesToZero) {
  ModuleBuilder b;
  b.orders({0, 1});
  b.pattern({{0, {marker(0, 0)}}});
  b.pattern({{0, {marker(1, 0)}}});
  Played r(b);
  r.p().player_next_order();
  EXPECT_EQ(r.p().order_pos, 1);
  r.p().player_prev_order();
  EXPECT_EQ(r.p().order_pos, 0);
  EXPECT_EQ(r.rec.writes.size(), 2 * 214u);
  EXPECT_EQ(r.run(1), (std::vector<Play>{{1, 0, 0}}));
}

TEST(OrderList, JumpsAtPositionZeroAreResolvedAtLoad) {
  struct Case {
    std::vector<uint8_t> orders;
    uint16_t pos;
  };
  const Case cases[] = {{{0x82, 0, 1}, 2}, {{0x81, 0x82, 1}, 2}, {{0x83, 0x80, 0x81, 0}, 3}};
  for (const Case& c : cases) {
    ModuleBuilder b;
    b.speed(1).orders(c.orders);
    b.pattern({{0, {marker(0, 0)}}});
    b.pattern({{0, {marker(1, 0)}}});
    Played r(b);
    EXPECT_EQ(r.p().order_pos, c.pos);
    EXPECT_EQ(r.run(1), (std::vector<Play>{{1, c.orders[c.pos], 0}}));
  }
}

}  // namespace
}  // namespace velda::test

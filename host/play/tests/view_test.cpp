/*
 * Checks what the player shows as plain text, without a terminal. The first tests call the
 * formatting functions directly with edge values. The Draw tests share a fixture with one small
 * module song and a playback state: each adjusts the state, draws into a canvas of a chosen size
 * and reads back rows and styles. The last ones hand canvases to a Screen and search the escape
 * sequences it returns, including for what a second frame may leave out.
 */
#include "host/play/view.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velda::play {
namespace {

velda_cell cell(uint8_t note, uint8_t octave, uint8_t instrument, uint8_t effect, uint8_t parameter) {
  return velda_cell{note, octave, instrument, effect, parameter};
}

// Note 12 is written with the next octave, so cell(12, 3, ...) reads C-4; note 13 has no name and
// shows its hex digit after a question mark.
TEST(CellText, OneNotationPackedOrSpaced) {
  struct Case {
    velda_cell c;
    const char* packed;
    const char* spaced;
  } cases[] = {
      {cell(0, 0, 0, 0, 0), "........", "... .. ..."},
      {cell(1, 4, 1, 0, 0), "C#401...", "C#4 01 ..."},
      {cell(12, 3, 31, 15, 3), "C-431F03", "C-4 31 F03"},
      {cell(11, 7, 0, 1, 0x8C), "B-7..18C", "B-7 .. 18C"},
      {cell(15, 0, 0, 0, 0), "===.....", "=== .. ..."},
      {cell(13, 2, 0, 0, 0), "?D2.....", "?D2 .. ..."},
      {cell(0, 0, 0, 10, 0x30), ".....A30", "... .. A30"},
      {cell(2, 0, 200, 0, 0), "D-0200...", "D-0 200 ..."},  // past the 31 a module has: as many digits as it takes
  };
  for (const Case& k : cases) {
    EXPECT_EQ(cell_text(k.c, false, false), k.packed);
    EXPECT_EQ(cell_text(k.c, true, false), k.spaced);
  }
  // Eight columns but 16 bytes: the middle dot takes two bytes in UTF-8.
  EXPECT_EQ(cell_text(cell(0, 0, 0, 0, 0), false, true), "········");
}

TEST(LevelDb, ClampedToTheMetersRange) {
  EXPECT_EQ(level_db(1.0f), 0.0);
  EXPECT_EQ(level_db(2.0f), 0.0);
  EXPECT_NEAR(level_db(0.5f), -6.02, 0.01);
  EXPECT_NEAR(level_db(0.004f), -47.96, 0.01);
  // 0.003 is about -50.5 dB, under the -48 dB floor that 0.004 just clears. NAN has to come out as
  // silence too.
  for (float silent : {0.0f, -1.0f, 0.003f, NAN}) EXPECT_TRUE(std::isinf(level_db(silent))) << silent;
}

TEST(ClockText, MinutesAndHours) {
  EXPECT_EQ(clock_text(0), "0:00");
  EXPECT_EQ(clock_text(-3), "0:00");
  // Seconds are cut, not rounded, so a minute does not show before it is reached.
  EXPECT_EQ(clock_text(59.99), "0:59");
  EXPECT_EQ(clock_text(61), "1:01");
  EXPECT_EQ(clock_text(3723), "1:02:03");
}

class Draw : public ::testing::Test {
 protected:
  void SetUp() override {
    song_.file = "song.vdm";
    song_.index = 1;
    song_.count = 3;
    song_.title = "A test song";
    song_.module = true;
    song_.info.kind = VELDA_KIND_MODULE;
    song_.info.order_count = 3;
    song_.info.has_loop = 1;
    song_.order_patterns = {0, 1, 0};
    for (int p : {0, 1}) {
      std::vector<velda_cell> cells(64 * 9);
      for (int line = 0; line < 64; ++line)
        for (int ch = 0; ch < 9; ++ch)
          cells[line * 9 + ch] = cell(static_cast<uint8_t>(1 + (line + ch) % 12), static_cast<uint8_t>(p + 2),
                                      static_cast<uint8_t>(ch + 1), static_cast<uint8_t>(line % 16),
                                      static_cast<uint8_t>(line));
      song_.patterns[p] = cells;
    }
    state_.song = &song_;
    state_.total_frames = 48000 * 98;
    state_.heard.at.position.order = 1;
    state_.heard.at.position.line = 17;
    state_.heard.at.position.seconds = 12.5;
    state_.heard.at.position.loop = 0;
    state_.volume = 60;
    state_.utf8 = false;
  }

  // The row that shows the line being heard.
  int current_row(const Canvas& c) {
    // Column 0 is enough: it holds the line number or, where there is none, the first letter of a
    // note. A result of -1 fails the callers' ASSERT_GT.
    for (int y = 0; y < c.rows(); ++y)
      if (c.at(0, y).style == Style::current || c.at(0, y).style == Style::current_note) return y;
    return -1;
  }

  SongFacts song_;
  ViewState state_;
};

TEST_F(Draw, HeaderAndTheHeardLineAt80x24) {
  Canvas c(80, 24);
  draw(c, state_);
  EXPECT_EQ(c.row_text(0).substr(0, 25), "velda-play  2/3  song.vdm");
  EXPECT_NE(c.row_text(0).find("> playing"), std::string::npos);
  EXPECT_EQ(c.row_text(1), "A test song");
  EXPECT_EQ(c.row_text(2), "0:12 / 1:38   loop 1/2   vol 60   order 01/02   line 17");
  // The brackets take the blank columns on either side of the heard entry, so no space is left
  // beside them.
  EXPECT_NE(c.row_text(3).find("00[01]00"), std::string::npos) << c.row_text(3);
  int y = current_row(c);
  ASSERT_GT(y, 4);
  std::string expected;
  for (int ch = 0; ch < 9; ++ch) {
    if (ch) expected += ' ';
    expected += cell_text(song_.patterns[1][17 * 9 + ch], false, false);
  }
  EXPECT_EQ(c.row_text(y), expected);
  // The lines around it, in order.
  std::string above;
  for (int ch = 0; ch < 9; ++ch) above += (ch ? " " : "") + cell_text(song_.patterns[1][16 * 9 + ch], false, false);
  EXPECT_EQ(c.row_text(y - 1), above);
  EXPECT_EQ(c.row_text(23).substr(0, 11), "space pause");
}

TEST_F(Draw, WideScreensNumberTheLinesAndSpaceTheCells) {
  Canvas c(160, 50);
  draw(c, state_);
  int y = current_row(c);
  ASSERT_GT(y, 4);
  std::string row = c.row_text(y);
  EXPECT_EQ(row.substr(0, 3), "17 ");
  EXPECT_EQ(row.substr(3, 10), cell_text(song_.patterns[1][17 * 9], true, false));
}

TEST_F(Draw, NarrowScreensShowTheChannelsThatFitWhole) {
  // Six packed cells with the gaps between them take 53 columns; a seventh would need 62.
  Canvas c(60, 24);
  draw(c, state_);
  int y = current_row(c);
  ASSERT_GT(y, 4);
  std::string expected;
  for (int ch = 0; ch < 6; ++ch) expected += (ch ? " " : "") + cell_text(song_.patterns[1][17 * 9 + ch], false, false);
  EXPECT_EQ(c.row_text(y), expected);
  EXPECT_EQ(c.row_text(4).find("ch7"), std::string::npos);
}

TEST_F(Draw, MetersAndDrums) {
  state_.heard.peaks[0] = 1.0f;    // full scale: the whole bar
  state_.heard.peaks[1] = 0.0f;    // silent: nothing
  state_.heard.peaks[2] = 0.063f;  // -24 dB: half
  state_.heard.rhythm = true;
  state_.heard.peaks[9] = 1.0f;
  Canvas c(80, 24);
  draw(c, state_);
  // The keys and the message own rows 23 and 22, so the drums land on 21 and the meters on 20. A
  // channel has 9 columns, 8 of them bar; the third starts at column 18.
  std::string drums = c.row_text(21);
  std::string meters = c.row_text(20);
  EXPECT_EQ(drums.substr(0, 9), "drums BD ");
  EXPECT_EQ(meters.substr(0, 8), "########");
  EXPECT_EQ(meters.substr(9, 8), "        ");
  EXPECT_EQ(meters.substr(18), "####");
  EXPECT_EQ(c.at(0, 20).style, Style::meter_low);
  EXPECT_EQ(c.at(7, 20).style, Style::meter_high);
  EXPECT_NE(c.row_text(4).find("ch7 BD"), std::string::npos) << c.row_text(4);
}

TEST_F(Draw, PausedLoopedForEverAndTheHelp) {
  state_.paused = true;
  state_.endless = true;
  state_.total_frames = 0;
  state_.help = true;
  Canvas c(80, 24);
  draw(c, state_);
  EXPECT_NE(c.row_text(0).find("|| PAUSED"), std::string::npos);
  EXPECT_EQ(c.row_text(2).substr(0, 28), "0:12 / endless   loop 1/endl");
  bool keys = false;
  for (int y = 0; y < 24; ++y) keys = keys || c.row_text(y).find("pause and resume") != std::string::npos;
  EXPECT_TRUE(keys);
}

TEST_F(Draw, ChipLogsShowTheirWritesAndEveryScreenSizeIsSafe) {
  SongFacts log;
  log.file = "song.vgm";
  log.index = 0;
  log.count = 1;
  log.info.kind = VELDA_KIND_VGM;
  log.info.writes = 1234;
  log.description = {"Title: a log", "Author: us"};
  state_.song = &log;
  state_.heard.writes_per_second = 321;
  Canvas c(80, 24);
  draw(c, state_);
  EXPECT_EQ(c.row_text(3), "VGM   1234 writes   321 writes/s");
  EXPECT_EQ(c.row_text(5), "  Title: a log");
  EXPECT_EQ(c.row_text(1), "(no title)");
  // No row is checked here: a size passes when draw returns. 79 columns no longer fit nine
  // channels, 83 is the first width with line numbers, and heights up to 3 have no room below the
  // header.
  for (auto* s : {&song_, &log}) {
    state_.song = s;
    for (int w : {1, 2, 10, 40, 79, 83, 300})
      for (int h : {1, 2, 3, 5, 8, 12, 200}) {
        Canvas small(w, h);
        draw(small, state_);
      }
  }
}

// The player keeps one canvas and blanks it between draws: what it then
// shows must be what a new canvas shows, nothing of the frame before left.
TEST_F(Draw, AKeptCanvasDrawsAsANewOne) {
  Canvas kept(100, 30);
  ViewState before = state_;
  before.help = true;
  before.paused = true;
  before.message = "a message that goes away";
  before.heard.peaks[0] = 1.0f;
  draw(kept, before);
  // draw leaves alone the cells it has nothing for, so the old message would stay without this.
  kept.clear();
  state_.heard.at.position.line = 0;
  draw(kept, state_);
  Canvas fresh(100, 30);
  draw(fresh, state_);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 100; ++x) ASSERT_EQ(kept.at(x, y), fresh.at(x, y)) << x << "," << y;
  // Neither screen has shown a frame yet, so both write in full and their output can be compared.
  Screen a(Marking::colour), b(Marking::colour);
  EXPECT_EQ(a.show(kept), b.show(fresh));
}

TEST(ScreenOutput, WritesOnlyTheRowsThatChanged) {
  Screen screen(Marking::colour);
  Canvas a(20, 3);
  a.put(0, 0, "hello");
  a.put(0, 2, "world", Style::current);
  std::string first = screen.show(a);
  EXPECT_NE(first.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(first.find("hello"), std::string::npos);
  EXPECT_EQ(screen.show(a), "");
  Canvas b = a;
  b.put(0, 2, "W", Style::current);
  std::string diff = screen.show(b);
  // Terminal rows count from 1, so canvas row 2 is addressed as 3. The unchanged letters of the
  // row are written again too, hence the whole "World".
  EXPECT_NE(diff.find("\x1b[3;1H"), std::string::npos);
  EXPECT_EQ(diff.find("hello"), std::string::npos);
  EXPECT_NE(diff.find("World"), std::string::npos);
  screen.invalidate();
  EXPECT_NE(screen.show(b).find("hello"), std::string::npos);
  Canvas wider(21, 3);
  EXPECT_NE(screen.show(wider).find("\x1b[2J"), std::string::npos);
}

TEST(ScreenOutput, MarkingFollowsTheTerminal) {
  Canvas a(10, 1);
  a.put(0, 0, "x", Style::current);
  a.put(1, 0, "\x01");  // control characters never reach the terminal
  EXPECT_EQ(a.row_text(0), "x?");
  std::string colour = Screen(Marking::colour).show(a);
  std::string attributes = Screen(Marking::attributes).show(a);
  std::string none = Screen(Marking::none).show(a);
  // 44 sets a blue background, 7 reverse video. SGR sequences end in m and the text has none, so
  // looking for that letter is enough for the last check.
  EXPECT_NE(colour.find("44m"), std::string::npos);
  EXPECT_EQ(attributes.find("44m"), std::string::npos);
  EXPECT_NE(attributes.find("\x1b[0;7m"), std::string::npos);
  EXPECT_EQ(none.find('m'), std::string::npos) << "no SGR at all";
}

}  // namespace
}  // namespace velda::play

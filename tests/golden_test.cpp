// Golden register logs: the whole register stream of a committed example
// module, with front-end actions, against a committed log. The log has the
// format of velda-render's register output, "<tick> <reg> <value>" in hex.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "tests/fixture.h"

namespace velda::test {
namespace {

struct Key {
  uint32_t tick;  // applied after this tick, before the next
  host::Action action;
};

struct Golden {
  const char* module;
  uint32_t ticks;
  std::vector<Key> keys;
  const char* log;
};

class LogSink final : public host::OplSink {
 public:
  void opl_write(const host::OplEvent& e) override {
    char line[32];
    std::snprintf(line, sizeof line, "%u %02x %02x\n", e.tick, e.reg, e.value);
    text += line;
  }
  std::string text;
};

std::string render(const Golden& g) {
  host::Session session(read_source_file(g.module));
  LogSink log;
  session.pc().set_sink(&log);
  EXPECT_EQ(session.start(), load_accepted);
  size_t next = 0;
  auto keys_after = [&](uint32_t tick) {
    while (next < g.keys.size() && g.keys[next].tick == tick && !session.stopped())
      session.apply(g.keys[next++].action);
  };
  keys_after(0);
  for (uint32_t t = 1; t <= g.ticks && !session.stopped(); ++t) {
    session.tick();
    keys_after(t);
  }
  return log.text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void expect_same_log(const std::string& actual, const std::string& expected) {
  std::vector<std::string> a = lines_of(actual), e = lines_of(expected);
  for (size_t i = 0; i < a.size() && i < e.size(); ++i)
    ASSERT_EQ(a[i], e[i]) << "first difference at write " << i + 1;
  EXPECT_EQ(a.size(), e.size());
}

// The lines of one tick, as "reg value".
std::vector<std::string> tick_lines(const std::vector<std::string>& log, uint32_t tick) {
  std::vector<std::string> out;
  std::string prefix = std::to_string(tick) + " ";
  for (const std::string& l : log)
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l.substr(prefix.size()));
  return out;
}

// tiny.vdm (a copy of the example, so that work on the example does not
// move the log): speed 6, instrument 1 (bytes 21 21 00 1E E3 F4 26 46 08 00 00),
// one order position; A-3, C-4, E-4, A-4 on lines 0, 4, 8, 12 of channel 0
// (note bytes 39h, 3Ch, 44h, 49h), key off on line 16.
// Keys: "-" after ticks 10 and 50, "+" after 60, right arrow after 130, left
// arrow after 131, Esc after 700.
const Golden kTiny = {"tests/golden/tiny.vdm",
                      800,
                      {{10, host::Action::minus},
                       {50, host::Action::minus},
                       {60, host::Action::plus},
                       {130, host::Action::right},
                       {131, host::Action::left},
                       {700, host::Action::esc}},
                      "tests/golden/tiny.regs"};

TEST(Golden, TinyMatchesTheCommittedLog) {
  std::string expected(reinterpret_cast<const char*>(read_source_file(kTiny.log).data()),
                       read_source_file(kTiny.log).size());
  ASSERT_FALSE(expected.empty());
  expect_same_log(render(kTiny), expected);
}

// The committed log checked in its key places against the module's bytes.
TEST(Golden, TinyLogKeyPlaces) {
  Bytes raw = read_source_file(kTiny.log);
  std::vector<std::string> log = lines_of(std::string(raw.begin(), raw.end()));
  ASSERT_EQ(log.size(), 217u + 15 * 8 + 1 * 2 + 9 * 3 + 214 + 15 * 4 + 1 + 214);

  std::vector<std::string> load = tick_lines(log, 0);
  ASSERT_EQ(load.size(), 217u);
  EXPECT_EQ(load[0], "20 00");
  EXPECT_EQ(load[0x43 - 0x20], "43 3f");
  EXPECT_EQ(load[0x55 - 0x20], "55 00");
  EXPECT_EQ(load[213], "f5 00");
  EXPECT_EQ(load[214], "01 20");
  EXPECT_EQ(load[215], "08 00");
  EXPECT_EQ(load[216], "bd 00");

  const std::vector<std::string> instrument = {"20 21", "23 21", "40 1e", "43 00", "60 f4", "63 e3",
                                               "80 46", "83 26", "e0 00", "e3 00", "c0 08"};
  auto note_tick = [&](const char* key_off, const char* level, const char* a0, const char* b0) {
    std::vector<std::string> out = {key_off};
    out.insert(out.end(), instrument.begin(), instrument.end());
    out.insert(out.end(), {level, a0, b0});
    return out;
  };
  // Line 0: A-3 (F-number 241h, block 3) at master volume 64.
  EXPECT_EQ(tick_lines(log, 1), note_tick("b0 00", "43 00", "a0 41", "b0 2e"));
  // "-": master 63 rescales channels 8..0 from level 00h to 01h.
  EXPECT_EQ(tick_lines(log, 10), (std::vector<std::string>{"55 01", "54 01", "53 01", "4d 01", "4c 01",
                                                           "4b 01", "45 01", "44 01", "43 01"}));
  // Line 4 at tick 25: C-4 is note 12 in octave field 3 (2AEh); the level
  // byte 00h is scaled by 63 to 01h.
  EXPECT_EQ(tick_lines(log, 25), note_tick("b0 0e", "43 01", "a0 ae", "b0 2e"));
  // Line 8: E-4 (1B0h, block 4).
  EXPECT_EQ(tick_lines(log, 49), note_tick("b0 0e", "43 01", "a0 b0", "b0 31"));
  // "-" to 62: levels 01h -> 03h; "+" to 63: 03h -> 04h (rescaling compounds).
  EXPECT_EQ(tick_lines(log, 50)[8], "43 03");
  EXPECT_EQ(tick_lines(log, 60)[0], "55 04");
  // Line 12: A-4 (241h, block 4).
  EXPECT_EQ(tick_lines(log, 73), note_tick("b0 11", "43 01", "a0 41", "b0 32"));
  // Line 16: key off only.
  EXPECT_EQ(tick_lines(log, 97), (std::vector<std::string>{"b0 12"}));
  // Right arrow at the only position: a chip reset, position 0 again. Left
  // arrow at position 0 does nothing. Line 0 comes when the countdown of
  // line 21 (read at tick 127) has run out, at tick 133.
  EXPECT_EQ(tick_lines(log, 130).size(), 214u);
  EXPECT_TRUE(tick_lines(log, 131).empty());
  for (uint32_t t = 98; t < 133; ++t) {
    if (t != 130) {
      EXPECT_TRUE(tick_lines(log, t).empty()) << t;
    }
  }
  EXPECT_EQ(tick_lines(log, 133), note_tick("b0 12", "43 01", "a0 41", "b0 2e"));
  // Key off of the replayed line 16, then the pattern repeats after 64 lines.
  EXPECT_EQ(tick_lines(log, 229), (std::vector<std::string>{"b0 12"}));
  EXPECT_EQ(tick_lines(log, 133 + 64 * 6), note_tick("b0 12", "43 01", "a0 41", "b0 2e"));
  // Esc: player_stop's reset, and nothing after it.
  std::vector<std::string> stop = tick_lines(log, 700);
  ASSERT_EQ(stop.size(), 214u);
  EXPECT_EQ(stop.front(), "20 00");
  EXPECT_EQ(stop.back(), "f5 00");
  EXPECT_EQ(log.back(), "700 f5 00");
}

// The demo module "Night Drive" as it was when this log was made (a copy,
// so that work on the example does not move the log): speed 6, positions
// intro, verse1, verse2, bridge1, bridge2, breakdown, verse1, ending, then a
// jump entry to position 1. Keys: "-" after tick 3040, right arrow after
// 3060, left arrow after 3070.
const Golden kDemo = {"tests/golden/demo.vdm",
                      3100,
                      {{3040, host::Action::minus}, {3060, host::Action::right}, {3070, host::Action::left}},
                      "tests/golden/demo.regs"};

TEST(Golden, DemoMatchesTheCommittedLog) {
  Bytes raw = read_source_file(kDemo.log);
  ASSERT_FALSE(raw.empty());
  expect_same_log(render(kDemo), std::string(raw.begin(), raw.end()));
}

// A tick's writes without the key off of each channel (the first write to
// its B0h register), whose value depends on the note before.
std::vector<std::string> without_key_offs(std::vector<std::string> lines) {
  std::vector<std::string> out;
  bool seen[9] = {};
  for (const std::string& l : lines) {
    if (l[0] == 'b' && l[1] >= '0' && l[1] <= '8' && !seen[l[1] - '0']) {
      seen[l[1] - '0'] = true;
      continue;
    }
    out.push_back(l);
  }
  return out;
}

TEST(Golden, DemoLogKeyPlaces) {
  Bytes raw = read_source_file(kDemo.log);
  std::vector<std::string> log = lines_of(std::string(raw.begin(), raw.end()));
  ASSERT_EQ(tick_lines(log, 0).size(), 217u);

  // Positions 0..3 last 64 lines of 6 ticks: bridge2 starts at tick 1537.
  // On line 46 (tick 1813) the tom E-2 (linear pitch 778) slides down by 18h
  // a tick: 754 on the line tick, then 730, 706, 682 (into block 1), 658, 634.
  const char* tom[5][2] = {{"b2 29", "a2 80"}, {"b2 29", "a2 68"}, {"b2 26", "a2 a8"},
                           {"b2 26", "a2 90"}, {"b2 26", "a2 78"}};
  for (uint32_t i = 0; i < 5; ++i)
    EXPECT_EQ(tick_lines(log, 1814 + i), (std::vector<std::string>{tom[i][0], tom[i][1]})) << 1814 + i;
  // Line 47 (tick 1819): key offs on channels 0..3, then a break to line 0
  // on channel 6; the key off of channel 8 stored after it is not read, and
  // the slide has been cleared. The break line lasts 7 ticks: breakdown's
  // line 0 is read at tick 1826.
  EXPECT_EQ(tick_lines(log, 1819), (std::vector<std::string>{"b0 09", "b1 06", "b2 06", "b3 15"}));
  for (uint32_t t = 1820; t < 1826; ++t) EXPECT_TRUE(tick_lines(log, t).empty()) << t;
  std::vector<std::string> breakdown = tick_lines(log, 1826);
  ASSERT_EQ(breakdown.size(), 95u);  // bass 15, three pads 16 each, lead 16, bells 16
  // Bass A-2 with instrument 1: key off, 11 writes, level, A0h, B0h.
  EXPECT_EQ(std::vector<std::string>(breakdown.begin(), breakdown.begin() + 15),
            (std::vector<std::string>{"b0 09", "20 21", "23 21", "40 98", "43 02", "60 f5", "63 f3", "80 57",
                                      "83 38", "e0 00", "e3 00", "c0 0a", "43 02", "a0 41", "b0 2a"}));
  // Bells A-4 with instrument 7 (carrier level 06h) and set volume 1Eh:
  // level 30, attenuation 21h.
  EXPECT_EQ(std::vector<std::string>(breakdown.end() - 4, breakdown.end()),
            (std::vector<std::string>{"55 06", "a8 41", "b8 32", "55 21"}));

  // ending (from tick 2594): line 48 at tick 2882 sets speed 7; the kick
  // G-2 (linear pitch 860) slides down by 28h per tick: 820 on the line
  // tick, then 780, 740, 700, 660 (into block 1), 620, 580.
  EXPECT_EQ(tick_lines(log, 2882).size(), 127u);
  const char* kick[6][2] = {{"b1 29", "a1 b2"}, {"b1 29", "a1 8a"}, {"b1 29", "a1 62"},
                            {"b1 26", "a1 92"}, {"b1 26", "a1 6a"}, {"b1 26", "a1 42"}};
  for (uint32_t i = 0; i < 6; ++i)
    EXPECT_EQ(tick_lines(log, 2883 + i), (std::vector<std::string>{kick[i][0], kick[i][1]})) << 2883 + i;
  // Line 49, 7 ticks later: only the hat's key off (F#5: 35h -> 15h).
  EXPECT_EQ(tick_lines(log, 2889), (std::vector<std::string>{"b3 15"}));
  // Line 58 at tick 2882 + 7 * 10 sets speed 9; line 59 comes 9 ticks later.
  EXPECT_EQ(tick_lines(log, 2952).size(), 51u);
  // The kick slides again; the lead glides from E-5 (1810) toward A-4
  // (1611) by 3 a tick since line 56 (tick 2938): 1762 at tick 2953.
  for (uint32_t t = 2953; t < 2961; ++t) EXPECT_EQ(tick_lines(log, t).size(), 4u) << t;
  EXPECT_EQ(tick_lines(log, 2953), (std::vector<std::string>{"b1 29", "a1 b2", "b7 35", "a7 80"}));
  EXPECT_EQ(tick_lines(log, 2961).size(), 5u);
  // Lines 58..63 at speed 9, then the jump entry leads to position 1: verse1
  // line 0 at tick 3006, as at tick 385 apart from the key off values.
  EXPECT_EQ(without_key_offs(tick_lines(log, 3006)), without_key_offs(tick_lines(log, 385)));
  // Line 63 at tick 2997: the glide is at 1630 (block 4, F-number 254h); it
  // lands on 1611 (F-number 241h) at tick 3004 and ends.
  EXPECT_EQ(tick_lines(log, 2997).back(), "a7 54");
  EXPECT_EQ(tick_lines(log, 3004), (std::vector<std::string>{"b7 32", "a7 41"}));
  EXPECT_TRUE(tick_lines(log, 3005).empty());

  // "-" at 3040: channels 8..0 rescaled once.
  std::vector<std::string> minus = tick_lines(log, 3040);
  ASSERT_EQ(minus.size(), 9u);
  EXPECT_EQ(minus[0].substr(0, 2), "55");
  EXPECT_EQ(minus[8].substr(0, 2), "43");
  // Right arrow after tick 3060 (verse1 line 9): the tick's own writes, then
  // the reset; verse2's line 0 follows when line 9's countdown has run out.
  std::vector<std::string> right = tick_lines(log, 3060);
  ASSERT_GE(right.size(), 214u);
  EXPECT_EQ(right[right.size() - 214], "20 00");
  EXPECT_EQ(right.back(), "f5 00");
  for (uint32_t t = 3061; t < 3066; ++t) EXPECT_LE(tick_lines(log, t).size(), 2u) << t;
  // verse2's line 0 as at tick 769, register for register (the levels are
  // scaled by 63 now).
  auto registers = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines) out.push_back(l.substr(0, 2));
    return out;
  };
  EXPECT_EQ(registers(tick_lines(log, 3066)), registers(tick_lines(log, 769)));
  // Left arrow after 3070: back to verse1, whose line 0 comes at 3072.
  EXPECT_EQ(tick_lines(log, 3070).size(), 2u + 214);
  EXPECT_EQ(tick_lines(log, 3072).size(), 126u);
}

// The sequencer state behind the demo's key places.
TEST(Golden, DemoSequencerState) {
  host::Session session(read_source_file(kDemo.module));
  ASSERT_EQ(session.start(), load_accepted);
  Player& p = session.player();
  auto run_to = [&](uint32_t tick) {
    while (session.pc().ticks() < tick) session.tick();
  };
  run_to(1819);
  EXPECT_EQ(p.order_pos, 5);
  EXPECT_EQ(p.line_no, 0);
  EXPECT_EQ(p.tick_countdown, 6);
  run_to(2882);
  EXPECT_EQ(p.order_pos, 7);
  EXPECT_EQ(p.speed, 7);
  run_to(2952);
  EXPECT_EQ(p.speed, 9);
  EXPECT_EQ(p.line_no, 59);
  run_to(2997);
  EXPECT_EQ(p.order_pos, 1);  // the jump entry at position 8 resolved
  EXPECT_EQ(p.line_no, 0);
  run_to(3006);
  EXPECT_EQ(p.speed, 6);
  EXPECT_EQ(p.line_no, 1);
}

}  // namespace
}  // namespace velda::test

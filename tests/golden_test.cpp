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

// tiny.vdm: speed 6, instrument 1 (bytes 21 21 00 1E E3 F4 26 46 08 00 00),
// one order position; A-3, C-4, E-4, A-4 on lines 0, 4, 8, 12 of channel 0
// (note bytes 39h, 3Ch, 44h, 49h), key off on line 16.
// Keys: "-" after ticks 10 and 50, "+" after 60, right arrow after 130, left
// arrow after 131, Esc after 700.
const Golden kTiny = {"examples/tiny.vdm",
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

}  // namespace
}  // namespace velda::test

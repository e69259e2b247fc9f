// The companion programs: song length, the register log, velda-info, the
// audio and chip-log outputs, batches, and their answers to bad input.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "host/render_plan.h"
#include "host/renderer.h"
#include "host/session.h"
#include "host/song.h"
#include "output/chiplog.h"
#include "tools/module_info.h"
#include "tools/tests/helpers.h"

namespace velda::tools::test {
namespace {

using nlohmann::json;

std::string render() { return quote(render_program()); }
std::string info() { return quote(info_program()); }

// --- Modules built for these tests ---------------------------------------------

// A note entry: channel, note field (octave << 4 | note), instrument, effect
// and parameter; `last` marks the line's last entry.
Bytes entry(uint8_t channel, uint8_t note, uint8_t instrument, uint8_t effect = 0, uint8_t param = 0,
            bool last = true) {
  Bytes e = {uint8_t(channel | (last ? 0x80 : 0)), uint8_t(note | ((instrument & 0x10) << 3)),
             uint8_t((instrument & 0x0F) << 4 | effect)};
  if (effect) e.push_back(param);
  return e;
}
Bytes record(uint8_t line, const Bytes& entries, bool last = false) {
  Bytes r = {uint8_t(line | (last ? 0x80 : 0))};
  r.insert(r.end(), entries.begin(), entries.end());
  return r;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Two positions: pattern 0 breaks on line 2 to line 5 of pattern 1, which
// sets speed 3 on line 10. The first pass runs at speed 6, so the loop
// starts only when position 0 comes round again at speed 3.
Bytes break_module() {
  ModuleLayout m;
  m.instruments = {sine_instrument(1)};
  m.orders = {0, 1};
  m.patterns = {cat({record(0, entry(0, 0x45, 1)), record(2, entry(1, 0x31, 1, 0xD, 5), true)}),
                cat({record(5, entry(0, 0x48, 1)), record(10, entry(2, 0x4A, 1, 0xF, 3), true)})};
  return build_module(m);
}

// --- Song length ---------------------------------------------------------------

struct LineTick {
  uint32_t tick;
  uint16_t order_pos;
  uint8_t line_no;
};

// The line ticks of the first `ticks` ticks, with the position each plays.
std::vector<LineTick> line_ticks(const Bytes& image, uint32_t ticks) {
  host::Session s(image);
  EXPECT_EQ(s.start(), load_accepted);
  std::vector<LineTick> out;
  for (uint32_t t = 1; t <= ticks; ++t) {
    if (s.player().tick_countdown == 0) out.push_back({t, s.player().order_pos, s.player().line_no});
    s.tick();
  }
  return out;
}

void expect_length_agrees_with_line_ticks(const Bytes& image, const std::string& name) {
  SCOPED_TRACE(name);
  host::SongLength song = host::find_song_length(image);
  ASSERT_TRUE(song.found);
  ASSERT_LT(song.loop_start_tick, song.repeat_tick);
  const uint32_t period = song.loop_ticks();
  std::vector<LineTick> ticks = line_ticks(image, song.repeat_tick + 3 * period);
  std::map<uint32_t, std::pair<uint16_t, uint8_t>> at;
  for (const LineTick& l : ticks) at[l.tick] = {l.order_pos, l.line_no};

  ASSERT_TRUE(at.count(song.loop_start_tick)) << "the loop start is not a line tick";
  ASSERT_TRUE(at.count(song.repeat_tick)) << "the repeating tick is not a line tick";
  EXPECT_EQ(at[song.loop_start_tick], (std::pair<uint16_t, uint8_t>{song.loop_order_pos, song.loop_line}));
  // From the loop start on, every line tick has its twin one period later.
  size_t checked = 0;
  for (const LineTick& l : ticks) {
    if (l.tick < song.loop_start_tick || l.tick + period > ticks.back().tick) continue;
    ASSERT_TRUE(at.count(l.tick + period)) << "tick " << l.tick << " has no line tick a period later";
    EXPECT_EQ(at[l.tick + period], (std::pair<uint16_t, uint8_t>{l.order_pos, l.line_no})) << "tick " << l.tick;
    ++checked;
  }
  EXPECT_GT(checked, 0u);
  // velda-info reports the same figures.
  Scratch dir;
  std::string path = dir.write("m.vdm", image);
  Result r = run(info() + " --json " + quote(path));
  ASSERT_EQ(r.status, 0) << r.err;
  json j = json::parse(r.out);
  EXPECT_EQ(j["length_ticks"], song.repeat_tick - 1);
  EXPECT_EQ(j["loop_start_tick"], song.loop_start_tick);
  EXPECT_EQ(j["loop_start"]["order_pos"], song.loop_order_pos);
  EXPECT_EQ(j["loop_start"]["line"], song.loop_line);
}

TEST(SongLength, EveryExampleRepeatsWithItsReportedPeriod) {
  std::vector<std::string> modules = example_modules();
  ASSERT_FALSE(modules.empty());
  for (const std::string& m : modules) expect_length_agrees_with_line_ticks(read_bytes(m), m);
}

TEST(SongLength, LoopStartsWhereTheStateFirstRecurs) {
  Bytes m = break_module();
  expect_length_agrees_with_line_ticks(m, "break module");
  host::SongLength song = host::find_song_length(m);
  // Pass 1 at speed 6: lines 0-2 of position 0 (the break line lasts 7
  // ticks), lines 5-9 of position 1; line 10 sets speed 3 for itself and
  // the lines after it. Position 0 comes round at speed 3, so its state
  // differs from the start's: the first state to recur is line 11 of
  // position 1.
  EXPECT_EQ(song.loop_start_tick, 6u + 6 + 7 + 5 * 6 + 3 + 1);
  EXPECT_EQ(song.loop_order_pos, 1);
  EXPECT_EQ(song.loop_line, 11);
  EXPECT_EQ(song.loop_ticks(), 53u * 3 + (3 + 3 + 4) + 6 * 3);
  EXPECT_EQ(song.length_ticks(), song.loop_start_tick + song.loop_ticks() - 1);
}

TEST(SongLength, SlowTimerModuleReportsTheBiosRate) {
  ModuleLayout layout;
  layout.flags = 0x40 | 2;
  layout.orders = {0};
  layout.patterns = {record(0, entry(0, 0x45, 0), true)};
  Scratch dir;
  Result r = run(info() + " --json " + quote(dir.write("slow.vdm", build_module(layout))));
  ASSERT_EQ(r.status, 0) << r.err;
  json j = json::parse(r.out);
  EXPECT_EQ(j["timer"], "slow");
  EXPECT_NEAR(j["tick_rate_hz"].get<double>(), 18.2065, 1e-4);
  EXPECT_EQ(j["length_ticks"], 128);  // 64 lines of 2 ticks
  EXPECT_NEAR(j["length_seconds"].get<double>(), 128 * 65536 / 1193180.0, 1e-9);
}

// --- The register log ----------------------------------------------------------

// The register log as a direct Session run makes it: tick 0 for the load's
// writes, tick k for the k-th tick's, the keys applied after their tick.
std::string direct_register_log(const Bytes& image, uint32_t ticks,
                                const std::vector<std::pair<uint32_t, host::Action>>& keys) {
  struct Log final : host::OplSink {
    std::string text;
    void opl_write(const host::OplEvent& e) override {
      char line[32];
      std::snprintf(line, sizeof line, "%u %02x %02x\n", e.tick, e.reg, e.value);
      text += line;
    }
  } log;
  host::Session s(image);
  s.pc().set_sink(&log);
  if (s.start() != load_accepted) return "";
  size_t k = 0;
  auto apply = [&](uint32_t t) {
    while (k < keys.size() && keys[k].first == t && !s.stopped()) s.apply(keys[k++].second);
  };
  apply(0);
  for (uint32_t t = 1; t <= ticks && !s.stopped(); ++t) {
    s.tick();
    apply(t);
  }
  return log.text;
}

TEST(RegisterLog, EqualsADirectSessionRun) {
  using host::Action;
  Bytes demo = read_bytes(examples_dir() + "/demo.vdm");
  struct Case {
    std::string name;
    Bytes image;
    uint32_t ticks;
    std::string keys;
    std::vector<std::pair<uint32_t, Action>> actions;
  } cases[] = {
      {"demo, no keys", demo, 700, "", {}},
      {"demo, every key", demo, 2000, "3:minus,3:minus,40:right,41:plus,200:left,0:plus,500:left,900:esc",
       {{0, Action::plus}, {3, Action::minus}, {3, Action::minus}, {40, Action::right}, {41, Action::plus},
        {200, Action::left}, {500, Action::left}, {900, Action::esc}}},
      {"break module, esc at 0", break_module(), 50, "0:esc", {{0, Action::esc}}},
      {"break module past its loop", break_module(), 900, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    std::string in = dir.write("m.vdm", c.image);
    std::string cmd = render() + " " + quote(in) + " --format regs --ticks " + std::to_string(c.ticks);
    if (!c.keys.empty()) cmd += " --keys " + c.keys;
    Result to_stdout = run(cmd);
    ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
    std::string expected = direct_register_log(c.image, c.ticks, c.actions);
    EXPECT_EQ(to_stdout.out, expected);
    Result to_file = run(cmd + " -o " + quote(dir.path("out.regs")));
    ASSERT_EQ(to_file.status, 0) << to_file.err;
    Bytes file = read_bytes(dir.path("out.regs"));
    EXPECT_EQ(std::string(file.begin(), file.end()), expected);
  }
}

// --- velda-info ------------------------------------------------------------------

TEST(Info, DemoModuleInTextAndJson) {
  std::string demo = examples_dir() + "/demo.vdm";
  Result r = run(info() + " --json " + quote(demo));
  ASSERT_EQ(r.status, 0) << r.err;
  json j = json::parse(r.out);
  EXPECT_EQ(j["file"], demo);
  EXPECT_TRUE(j["description"].get<std::string>().rfind("Night Drive", 0) == 0);
  EXPECT_EQ(j["speed"], 6);
  EXPECT_EQ(j["timer"], "normal");
  EXPECT_NEAR(j["tick_rate_hz"].get<double>(), 1193180.0 / 23863, 1e-9);
  EXPECT_FALSE(j["instruments"].empty());
  for (const json& ins : j["instruments"]) EXPECT_EQ(ins["bytes"].size(), 11u);
  // The last order entry jumps back to position 1; it is shown resolved.
  const json& last = j["orders"].back();
  EXPECT_EQ(last["jump"], 1);
  EXPECT_EQ(last["resolved"], 1);
  EXPECT_EQ(last["pattern"], j["orders"][1]["pattern"]);
  EXPECT_TRUE(j["warnings"].empty()) << j["warnings"].dump();

  Result text = run(info() + " " + quote(demo));
  ASSERT_EQ(text.status, 0) << text.err;
  for (const std::string& s : std::vector<std::string>{"description: Night Drive", "speed:       6", "timer:       normal", "jump to 1",
                        "length:      " + std::to_string(j["length_ticks"].get<int>()) + " ticks"})
    EXPECT_NE(text.out.find(s), std::string::npos) << s << "\n" << text.out;
}

TEST(Info, WarnsOfWhatLiesBeyondTheFormatsLimits) {
  ModuleLayout m;
  m.flags = 0x80 | 4;
  m.description = std::string("say \"hi\"\x01\\");
  Bytes far = sine_instrument(40);  // numbered above 31
  m.instruments = {sine_instrument(2), far, sine_instrument(2)};
  m.orders = {0x82, 0, 1};  // position 0 jumps to 2
  m.patterns = {cat({record(0, cat({entry(9, 0x45, 2, 0, 0, false), entry(1, 0x4D, 2)})),
                     record(70, entry(0, 0x45, 2), true)}),
                Bytes{}};
  Bytes image = build_module(m);
  // Pattern 1 points past the end of the file. The pattern table follows the
  // header, the description, three instrument records, their end, the count
  // and three orders.
  Bytes with_bad_offset = image;
  size_t pt = 18 + m.description.size() + 1 + 3 * 12 + 1 + 1 + 3;
  with_bad_offset[pt + 2] = 0xF0;
  with_bad_offset[pt + 3] = 0xFF;

  Scratch dir;
  Result r = run(info() + " --json " + quote(dir.write("odd.vdm", with_bad_offset)));
  ASSERT_EQ(r.status, 0) << r.err;
  json j = json::parse(r.out);
  EXPECT_EQ(j["description"], "say \"hi\"\\");
  ASSERT_EQ(j["instruments"].size(), 1u);
  EXPECT_EQ(j["instruments"][0]["number"], 2);
  EXPECT_EQ(j["orders"][0]["jump"], 2);
  EXPECT_EQ(j["orders"][0]["resolved"], 2);
  EXPECT_EQ(j["orders"][0]["pattern"], 1);
  std::string warnings = j["warnings"].dump();
  for (const char* s : {"numbered 40 (above 31)", "channel 9 (above 8)", "numbered 70 (above 63)",
                        "past the end of the file; it plays as 64 silent lines", "note field 13 in octave 4"})
    EXPECT_NE(warnings.find(s), std::string::npos) << s << " in " << warnings;
  ASSERT_EQ(j["patterns"].size(), 2u);
  EXPECT_EQ(j["patterns"][0]["records"], 2);
  EXPECT_EQ(j["patterns"][1]["records"], 0);
}

TEST(Info, DamagedModulesAreRefusedOrExaminedSafely) {
  // Every prefix of the demo, and every byte of its index set to 00h, 7Fh,
  // 80h and FFh in turn: each is refused with a reason or examined to the
  // end (under the sanitizers, without a single bad read).
  Bytes demo = read_bytes(examples_dir() + "/demo.vdm");
  size_t refused = 0, examined = 0;
  auto check = [&](const Bytes& image) {
    ModuleInfo info = examine_module("damaged.vdm", image);
    if (!info.accepted()) {
      EXPECT_STRNE(module_reason_text(info.result), "unknown reason");
      ++refused;
      return;
    }
    ++examined;
    EXPECT_FALSE(info.orders.empty());
    EXPECT_TRUE(json::accept(info_json(info)));  // well-formed, whatever the bytes
  };
  for (size_t n = 0; n < demo.size(); n += 7) check(Bytes(demo.begin(), demo.begin() + n));
  host::Session probe(demo);
  probe.start();
  size_t index_end = probe.player().pattern_table + 2u * 8;
  for (size_t at = 0; at < index_end; ++at)
    for (uint8_t v : {0x00, 0x7F, 0x80, 0xFF}) {
      Bytes image = demo;
      image[at] = v;
      check(image);
    }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(examined, 0u);
}

// --- Bad input -------------------------------------------------------------------

struct BadCase {
  std::string name;
  std::string args;     // after the program; {IN} and {DIR} are replaced
  std::string names;    // the message must name this
  std::string stdout_to = "";
};

std::string expand(std::string s, const Scratch& dir) {
  for (size_t at; (at = s.find("{DIR}")) != std::string::npos;) s.replace(at, 5, dir.dir());
  return s;
}

void expect_refusal(const std::string& program, const BadCase& c) {
  SCOPED_TRACE(c.name);
  Scratch dir;
  dir.write("empty.vdm", {});
  dir.write("bad.vdm", {'X', 'Y', 'Z', ' ', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x10, 6, 0, 1, 0});
  dir.write("refused.vdm", {'R', 'A', 'D', ' ', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x10, 6, 0, 0});
  dir.write("song.vdm", read_bytes(examples_dir() + "/tiny.vdm"));
  std::string log = "0 20 01\n100 b0 20\nend 200\n";
  dir.write("song.log", Bytes(log.begin(), log.end()));
  std::filesystem::create_directory(dir.path("folder"));
  std::vector<std::string> before = dir.list();
  Bytes song_before = read_bytes(dir.path("song.vdm"));

  Result r = run(program + " " + expand(c.args, dir), 120, c.stdout_to);
  EXPECT_GT(r.status, 0) << "exit status " << r.status << "; " << r.err;
  EXPECT_NE(r.err.find(expand(c.names, dir)), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
  EXPECT_EQ(dir.list(), before) << "a file was left behind";
  EXPECT_EQ(read_bytes(dir.path("song.vdm")), song_before);
}

TEST(BadInput, RenderRefusesWithAMessageNamingTheFile) {
  const BadCase cases[] = {
      {"missing input", "{DIR}/none.vdm -o {DIR}/x.wav", "{DIR}/none.vdm"},
      {"a folder as input", "{DIR}/folder -o {DIR}/x.wav", "{DIR}/folder"},
      {"empty file", "{DIR}/empty.vdm -o {DIR}/x.wav", "{DIR}/empty.vdm"},
      {"bad magic", "{DIR}/bad.vdm -o {DIR}/x.wav", "{DIR}/bad.vdm"},
      {"refused module", "{DIR}/refused.vdm -o {DIR}/x.wav", "the order list is empty"},
      {"refused module, regs", "{DIR}/refused.vdm --format regs --ticks 5 -o {DIR}/x.regs", "{DIR}/refused.vdm"},
      {"output in a missing folder", "{DIR}/song.vdm -o {DIR}/nowhere/x.wav", "{DIR}/nowhere/x.wav"},
      {"batch into a missing folder", "{DIR}/song.vdm {DIR}/song.log -o {DIR}/nowhere/", "{DIR}/nowhere/"},
      {"full disk, wav", "{DIR}/song.vdm -o /dev/full --format wav", "/dev/full"},
      {"full disk, flac", "{DIR}/song.vdm -o /dev/full --format flac", "/dev/full"},
      {"full disk, vgm", "{DIR}/song.vdm -o /dev/full --format vgm", "/dev/full"},
      {"full disk, regs", "{DIR}/song.vdm -o /dev/full --format regs --ticks 20", "/dev/full"},
      {"input as its own output", "{DIR}/song.vdm -o {DIR}/song.vdm --format vgm", "{DIR}/song.vdm"},
      {"input as another's output", "{DIR}/song.vdm {DIR}/song.vdm -o {DIR}/ --format regs", "song.vdm"},
      {"unknown output extension", "{DIR}/song.vdm -o {DIR}/x.xyz", "{DIR}/x.xyz"},
      {"bad key list", "{DIR}/song.vdm --format regs --keys 5:jump", "5:jump"},
      {"regs from a chip log", "{DIR}/song.log --format regs -o {DIR}/x.regs", "{DIR}/song.log"},
      {"ticks for a chip log", "{DIR}/song.log --ticks 5 -o {DIR}/x.wav", "{DIR}/song.log"},
  };
  for (const BadCase& c : cases) expect_refusal(render(), c);
}

TEST(BadInput, InfoRefusesWithAMessageNamingTheFile) {
  const BadCase cases[] = {
      {"missing input", "{DIR}/none.vdm", "{DIR}/none.vdm"},
      {"a folder as input", "{DIR}/folder", "{DIR}/folder"},
      {"empty file", "{DIR}/empty.vdm", "{DIR}/empty.vdm"},
      {"bad magic", "{DIR}/bad.vdm", "{DIR}/bad.vdm: not a module"},
      {"refused module", "{DIR}/refused.vdm", "{DIR}/refused.vdm: the order list is empty"},
      {"refused module, json", "--json {DIR}/refused.vdm", "{DIR}/refused.vdm: the order list is empty"},
      {"one bad among good ones", "{DIR}/song.vdm {DIR}/bad.vdm", "{DIR}/bad.vdm"},
      {"full standard output", "{DIR}/song.vdm", "standard output", "/dev/full"},
  };
  for (const BadCase& c : cases) expect_refusal(info(), c);
}

TEST(BadInput, HelpAndVersion) {
  for (const std::string& p : {render(), info()}) {
    Result help = run(p + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage"), std::string::npos);
    Result version = run(p + " --version");
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out.find(host::velda_version()), std::string::npos);
    Result none = run(p);
    EXPECT_GT(none.status, 0);
    EXPECT_FALSE(none.err.empty());
  }
}

// --- Audio and chip-log outputs ---------------------------------------------------

// Chip samples that `ticks` ticks of a module take (up to the next tick).
uint64_t chip_samples_for(const Bytes& image, uint64_t ticks) {
  host::Session s(image);
  s.start();
  for (uint64_t t = 0; t < ticks; ++t) s.tick();
  return host::sample_of(s.pc().next_irq());
}

TEST(Audio, FormatsRatesAndChannels) {
  std::string tiny = examples_dir() + "/tiny.vdm";
  Bytes image = read_bytes(tiny);
  host::SongLength song = host::find_song_length(image);
  Scratch dir;
  struct Case {
    std::string args, file;
    int rate, channels, major, subtype;
    double seconds;  // expected length; 0: one loop of the song
  } cases[] = {
      {"", "a.wav", 48000, 2, SF_FORMAT_WAV, SF_FORMAT_PCM_16, 0},
      {"--rate native --channels 1", "n.wav", 49716, 1, SF_FORMAT_WAV, SF_FORMAT_PCM_16, 0},
      {"--float --rate 44100", "f.wav", 44100, 2, SF_FORMAT_WAV, SF_FORMAT_FLOAT, 0},
      {"--channels 1", "a.flac", 48000, 1, SF_FORMAT_FLAC, SF_FORMAT_PCM_16, 0},
      {"--format flac --seconds 1.5", "s.out", 48000, 2, SF_FORMAT_FLAC, SF_FORMAT_PCM_16, 1.5},
  };
  double loop_seconds = double(chip_samples_for(image, song.length_ticks())) / output::kChipRate;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = run(render() + " " + quote(tiny) + " " + c.args + " -o " + quote(dir.path(c.file)));
    ASSERT_EQ(r.status, 0) << r.err;
    Audio a = read_audio(dir.path(c.file));
    EXPECT_EQ(a.rate, c.rate);
    EXPECT_EQ(a.channels, c.channels);
    EXPECT_EQ(a.format & SF_FORMAT_TYPEMASK, c.major);
    EXPECT_EQ(a.format & SF_FORMAT_SUBMASK, c.subtype);
    double expected = c.seconds > 0 ? c.seconds : loop_seconds;
    EXPECT_NEAR(double(a.left.size()) / a.rate, expected, 2.0 / a.rate);
    double peak = 0;
    for (float f : a.left) peak = std::max(peak, double(std::fabs(f)));
    EXPECT_GT(peak, 0.05) << "silent";
  }
  // Native mono is the chip's own samples: as many as the song's ticks take.
  Audio native = read_audio(dir.path("n.wav"));
  EXPECT_EQ(native.left.size(), chip_samples_for(image, song.length_ticks()));
  // Stereo carries the same signal on both channels.
  SF_INFO si{};
  SNDFILE* f = sf_open(dir.path("a.wav").c_str(), SFM_READ, &si);
  std::vector<short> frames(size_t(si.frames) * 2);
  sf_readf_short(f, frames.data(), si.frames);
  sf_close(f);
  for (size_t i = 0; i < frames.size(); i += 2) ASSERT_EQ(frames[i], frames[i + 1]) << "frame " << i / 2;
}

TEST(Audio, LoopsVolumeAndKeys) {
  std::string demo = examples_dir() + "/demo.vdm";
  Bytes image = read_bytes(demo);
  host::SongLength song = host::find_song_length(image);
  Scratch dir;
  Result two = run(render() + " " + quote(demo) + " --loops 2 --rate native --channels 1 -o " +
                quote(dir.path("two.wav")));
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(read_audio(dir.path("two.wav")).left.size(), chip_samples_for(image, song.ticks_for_loops(2)));

  Result silent = run(render() + " " + quote(demo) + " --volume 0 --seconds 4 --rate native --channels 1 -o " +
                   quote(dir.path("silent.wav")));
  ASSERT_EQ(silent.status, 0) << silent.err;
  // Volume 0 leaves every channel at the chip's largest attenuation (47 dB),
  // but for the few samples between an instrument's own carrier level and
  // its rescaled one, as on a real card: clicks, no music.
  double sum = 0;
  std::vector<float> quiet = read_audio(dir.path("silent.wav")).left;
  for (float v : quiet) sum += double(v) * double(v);
  EXPECT_LT(std::sqrt(sum / double(quiet.size())), 0.005);

  // --volume is where "+" and "-" start from.
  Result regs = run(render() + " " + quote(demo) + " --format regs --ticks 2 --volume 20 --keys 1:minus");
  ASSERT_EQ(regs.status, 0) << regs.err;
  host::Session s(image);
  s.start();
  s.set_volume(20);
  s.apply(host::Action::minus);
  EXPECT_EQ(s.user_volume(), 19);
  EXPECT_EQ(s.player().master_volume, 19);

  // Esc ends the render at once.
  Result esc = run(render() + " " + quote(demo) + " --keys 100:esc --rate native --channels 1 -o " +
                quote(dir.path("esc.wav")));
  ASSERT_EQ(esc.status, 0) << esc.err;
  EXPECT_NEAR(double(read_audio(dir.path("esc.wav")).left.size()), double(chip_samples_for(image, 100)), 1000);
}

// How alike two signals are: the correlation of their RMS envelopes in
// windows of `window` samples.
double envelope_correlation(const std::vector<float>& a, const std::vector<float>& b, size_t window) {
  size_t n = std::min(a.size(), b.size()) / window;
  std::vector<double> ea(n), eb(n);
  for (size_t w = 0; w < n; ++w) {
    double sa = 0, sb = 0;
    for (size_t i = w * window; i < (w + 1) * window; ++i) {
      sa += double(a[i]) * a[i];
      sb += double(b[i]) * b[i];
    }
    ea[w] = std::sqrt(sa / window);
    eb[w] = std::sqrt(sb / window);
  }
  double ma = 0, mb = 0;
  for (size_t w = 0; w < n; ++w) ma += ea[w], mb += eb[w];
  ma /= n, mb /= n;
  double cov = 0, va = 0, vb = 0;
  for (size_t w = 0; w < n; ++w) {
    cov += (ea[w] - ma) * (eb[w] - mb);
    va += (ea[w] - ma) * (ea[w] - ma);
    vb += (eb[w] - mb) * (eb[w] - mb);
  }
  return cov / std::sqrt(va * vb);
}

TEST(RoundTrip, ChipLogsPlayBackAsTheModuleDoes) {
  std::string demo = examples_dir() + "/demo.vdm";
  Scratch dir;
  std::string direct = dir.path("direct.wav");
  Result r = run(render() + " " + quote(demo) + " --rate native --channels 1 -o " + quote(direct));
  ASSERT_EQ(r.status, 0) << r.err;
  Audio want = read_audio(direct);
  for (const char* format : {"log", "vgm", "dro"}) {
    SCOPED_TRACE(format);
    std::string log = dir.path(std::string("demo.") + format);
    std::string back = dir.path(std::string("back_") + format + ".wav");
    Result to = run(render() + " " + quote(demo) + " -o " + quote(log));
    ASSERT_EQ(to.status, 0) << to.err;
    Result from = run(render() + " " + quote(log) + " --rate native --channels 1 -o " + quote(back));
    ASSERT_EQ(from.status, 0) << from.err;
    Audio got = read_audio(back);
    if (std::string(format) == "log") {
      // The native log keeps every write's sample: the same audio, exactly.
      EXPECT_EQ(got.left, want.left);
      continue;
    }
    // VGM times writes at 44100 Hz and DRO in milliseconds: the same writes
    // at their samples rounded to the format's unit, and the audio of
    // exactly that. DRO leaves out the writes to addresses the chip does
    // not have.
    bool dro = std::string(format) == "dro";
    output::ChipLog expected = output::read_chip_log(read_bytes(dir.path("demo.log")));
    output::ChipLog read = output::read_chip_log(read_bytes(log));
    std::set<uint8_t> kept;
    for (const output::ChipWrite& w : read.writes) kept.insert(w.reg);
    if (dro) {
      EXPECT_LE(kept.size(), 126u);
    }
    std::vector<output::ChipWrite> writes;
    for (output::ChipWrite w : expected.writes) {
      if (dro && !kept.count(w.reg)) continue;
      w.sample = dro ? output::ms_to_chip(output::chip_to_ms(w.sample))
                     : output::vgm_to_chip(output::chip_to_vgm(w.sample));
      writes.push_back(w);
    }
    EXPECT_EQ(read.writes, writes);
    EXPECT_NEAR(double(read.total_samples), double(expected.total_samples), dro ? 25.0 : 1.0);
    expected.writes = writes;
    expected.total_samples = read.total_samples;
    expected.has_loop = false;
    std::string quantized = dir.path(std::string("quantized_") + format + ".log");
    Bytes text = output::encode_native_log(expected);
    dir.write(std::string("quantized_") + format + ".log", text);
    Result q = run(render() + " " + quote(quantized) + " --rate native --channels 1 -o " + quote(quantized + ".wav"));
    ASSERT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(got.left, read_audio(quantized + ".wav").left);
    // And it is still the same music.
    EXPECT_GT(envelope_correlation(got.left, want.left, 2485), dro ? 0.9 : 0.999);
  }
  // A chip log rendered to another chip log keeps its writes: log -> VGM as
  // module -> VGM.
  Result via = run(render() + " " + quote(dir.path("demo.log")) + " -o " + quote(dir.path("via.vgm")));
  ASSERT_EQ(via.status, 0) << via.err;
  output::ChipLog a = output::read_chip_log(read_bytes(dir.path("via.vgm")));
  output::ChipLog b = output::read_chip_log(read_bytes(dir.path("demo.vgm")));
  EXPECT_EQ(a.writes, b.writes);
  EXPECT_EQ(a.total_samples, b.total_samples);
}

TEST(RoundTrip, VgmCarriesClockLengthLoopAndTitle) {
  std::string demo = examples_dir() + "/demo.vdm";
  Bytes image = read_bytes(demo);
  host::SongLength song = host::find_song_length(image);
  Scratch dir;
  Result r = run(render() + " " + quote(demo) + " --loops 2 -o " + quote(dir.path("d.vgm")));
  ASSERT_EQ(r.status, 0) << r.err;
  Bytes v = read_bytes(dir.path("d.vgm"));
  auto le32 = [&](size_t at) { return uint32_t(v[at] | v[at + 1] << 8 | v[at + 2] << 16 | uint32_t(v[at + 3]) << 24); };
  ASSERT_GE(v.size(), 0x80u);
  EXPECT_EQ(std::string(v.begin(), v.begin() + 4), "Vgm ");
  EXPECT_GE(le32(0x08), 0x151u);
  EXPECT_EQ(le32(0x50), 3579545u);
  output::ChipLog log = output::read_vgm(v.data(), v.size());
  uint64_t total = chip_samples_for(image, song.ticks_for_loops(2));
  EXPECT_EQ(le32(0x18), output::chip_to_vgm(total));
  ASSERT_TRUE(log.has_loop);
  // The loop point is the loop start tick's sample; its length reaches the end.
  uint64_t loop_at = chip_samples_for(image, song.loop_start_tick - 1);
  EXPECT_EQ(log.loop_sample, output::vgm_to_chip(output::chip_to_vgm(loop_at)));
  EXPECT_EQ(le32(0x20), output::chip_to_vgm(total) - output::chip_to_vgm(loop_at));
  EXPECT_EQ(log.title, host::module_tags(image, demo).title);
  EXPECT_EQ(log.title, "Night Drive - the Velda demo module");
  EXPECT_EQ(log.system, "IBM PC, OPL2 card");
  EXPECT_EQ(log.converter, std::string("Velda ") + host::velda_version());
  ModuleLayout two_lines;
  two_lines.flags = 0x80 | 6;
  two_lines.description = "first\r\n\r\nsecond\x01 \xC9";
  // The description's first line is the title, the rest the comment; its
  // bytes above 7Fh are code page 437.
  host::Tags tags = host::module_tags(build_module(two_lines), "x.vdm");
  EXPECT_EQ(tags.title, "first");
  EXPECT_EQ(tags.comment, "second \u2554");

  // A chip log with a loop point plays its loop again for --loops.
  Result again = run(render() + " " + quote(dir.path("d.vgm")) + " --loops 3 --rate native --channels 1 -o " +
                     quote(dir.path("again.wav")));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read_audio(dir.path("again.wav")).left.size(), log.total_samples + 2 * (log.total_samples - log.loop_sample));

  // No loop point when the render is not whole loops of the song.
  Result cut = run(render() + " " + quote(demo) + " --seconds 5 -o " + quote(dir.path("cut.vgm")));
  ASSERT_EQ(cut.status, 0) << cut.err;
  Bytes c = read_bytes(dir.path("cut.vgm"));
  EXPECT_FALSE(output::read_vgm(c.data(), c.size()).has_loop);
  // A module without a description takes its file's base name.
  Result tiny = run(render() + " " + quote(examples_dir() + "/tiny.vdm") + " -o " + quote(dir.path("t.vgm")));
  ASSERT_EQ(tiny.status, 0) << tiny.err;
  Bytes t = read_bytes(dir.path("t.vgm"));
  EXPECT_EQ(output::read_vgm(t.data(), t.size()).title, "tiny");
}

TEST(Progress, ShownOnATerminalUnlessQuiet) {
  if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1) to make a terminal";
  Scratch dir;
  std::string base = render() + " " + quote(examples_dir() + "/tiny.vdm") + " -f -o " + quote(dir.path("t.flac"));
  // script(1) runs the command on a pseudo-terminal and copies what it shows.
  Result shown = run("script -qec " + quote(base) + " /dev/null");
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("100%"), std::string::npos) << shown.out;
  Result quiet = run("script -qec " + quote(base + " -q") + " /dev/null");
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out.find('%'), std::string::npos) << quiet.out;
  Result piped = run(base);
  ASSERT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
}

// --- Batches ------------------------------------------------------------------------

TEST(Batch, ManyInputsGiveTheFilesOfSingleRenders) {
  std::vector<std::string> modules = example_modules();
  Scratch dir;
  std::filesystem::create_directory(dir.path("batch"));
  std::string list;
  for (const std::string& m : modules) list += " " + quote(m);
  Result r = run(render() + list + " --format flac --seconds 3 --jobs 3 -o " + quote(dir.path("batch") + "/"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.empty()) << "progress shown on a pipe: " << r.err;
  for (const std::string& m : modules) {
    std::string name = std::filesystem::path(m).stem().string();
    SCOPED_TRACE(name);
    Result one = run(render() + " " + quote(m) + " --seconds 3 -o " + quote(dir.path(name + ".flac")));
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(read_bytes(dir.path("batch/" + name + ".flac")), read_bytes(dir.path(name + ".flac")));
  }
  // One bad input fails the batch but not the others.
  dir.write("bad.vdm", {'n', 'o', 'p', 'e'});
  std::filesystem::create_directory(dir.path("mixed"));
  Result mixed = run(render() + " " + quote(modules[0]) + " " + quote(dir.path("bad.vdm")) + " --seconds 1 -o " +
              quote(dir.path("mixed") + "/"));
  EXPECT_EQ(mixed.status, 1);
  EXPECT_NE(mixed.err.find(dir.path("bad.vdm")), std::string::npos) << mixed.err;
  EXPECT_TRUE(exists(dir.path("mixed/" + std::filesystem::path(modules[0]).stem().string() + ".wav")));
  EXPECT_FALSE(exists(dir.path("mixed/bad.wav")));
}

}  // namespace
}  // namespace velda::tools::test

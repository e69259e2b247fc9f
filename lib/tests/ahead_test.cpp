// A module's chip rendered ahead of what is fed, and taken back for an
// action: everything a caller sees is what rendering no further than feeding
// gives (the song with no batch ahead), whatever the calls and wherever the
// actions fall against the batch and its checkpoints.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "lib/song.h"

namespace {

using velda::lib::Song;

std::vector<uint8_t> example(const std::string& name) {
  std::ifstream in(std::string(VELDA_EXAMPLES) + "/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

enum class Op { render, next, previous, volume, seek, levels, loops_and_fade };
struct Step {
  Op op;
  double arg = 0;
};
Step frames(size_t n) { return {Op::render, double(n)}; }

struct Scenario {
  const char* name;
  const char* module;
  uint32_t rate;  // VELDA_RATE_NATIVE: frames are chip samples, so a step lands where it is meant to
  bool levels;
  std::vector<Step> steps;
};

// What a caller sees of one run: every frame and the count of each render,
// the position and the levels after each step, and each write the callback
// gets with the step it came in.
struct Seen {
  std::vector<int16_t> out;
  std::vector<size_t> got;
  std::vector<std::tuple<uint32_t, uint32_t, uint64_t, uint64_t, uint32_t, int>> positions;
  std::vector<std::array<float, VELDA_LEVELS + 1>> levels;
  std::vector<std::tuple<size_t, uint64_t, uint8_t, uint8_t>> writes;
  size_t step = 0;
};

void record_write(void* user, uint64_t sample, uint8_t reg, uint8_t value) {
  Seen& seen = *static_cast<Seen*>(user);
  seen.writes.emplace_back(seen.step, sample, reg, value);
}

Seen play(const Scenario& s, size_t ahead) {
  Seen seen;
  Song song(example(s.module));
  song.set_output(s.rate, 1, VELDA_INT16);
  song.set_low_latency(s.rate != VELDA_RATE_NATIVE);
  song.set_ahead(ahead);
  song.set_write_callback(&record_write, &seen);
  song.enable_levels(s.levels);
  bool levels_on = s.levels;
  for (const Step& step : s.steps) {
    switch (step.op) {
      case Op::render: {
        std::vector<int16_t> buffer(size_t(step.arg));
        seen.got.push_back(song.render(buffer.data(), buffer.size()));
        seen.out.insert(seen.out.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(seen.got.back()));
        break;
      }
      case Op::next: song.next_order(); break;
      case Op::previous: song.previous_order(); break;
      case Op::volume: song.set_volume(int(step.arg)); break;
      case Op::seek: song.seek(step.arg); break;
      case Op::levels:
        levels_on = !levels_on;
        song.enable_levels(levels_on);
        break;
      case Op::loops_and_fade:
        song.set_loops(1);
        song.set_fade(step.arg);
        break;
    }
    velda_position p;
    song.position(p);
    seen.positions.emplace_back(p.order, p.line, p.tick, p.frame, p.loop, p.fading);
    std::array<float, VELDA_LEVELS + 1> l{};
    int rhythm = 0;
    song.take_levels(l.data(), rhythm);
    l[VELDA_LEVELS] = float(rhythm);
    seen.levels.push_back(l);
    ++seen.step;
  }
  return seen;
}

std::vector<Step> repeat(std::vector<Step> steps, int times) {
  std::vector<Step> all;
  for (int i = 0; i < times; ++i) all.insert(all.end(), steps.begin(), steps.end());
  return all;
}

// Short renders of random lengths with actions among them (a fixed seed).
std::vector<Step> shuffled(unsigned seed, size_t most, int count) {
  std::mt19937 random(seed);
  std::vector<Step> steps;
  for (int i = 0; i < count; ++i) {
    steps.push_back(frames(1 + random() % most));
    switch (random() % 12) {
      case 0: steps.push_back({Op::next}); break;
      case 1: steps.push_back({Op::previous}); break;
      case 2: steps.push_back({Op::volume, double(random() % 65)}); break;
      case 3: steps.push_back({Op::next}); steps.push_back({Op::volume, 40}); break;
      default: break;
    }
  }
  return steps;
}

// At the chip's own rate the batch starts at the first short render, so the
// offsets below are where feeding stands in the batch (4096 samples, the
// engine saved every 1024).
const std::vector<Scenario> kScenarios = {
    {"action_just_after_a_checkpoint", "demo.vdm", VELDA_RATE_NATIVE, true,
     {frames(300), frames(725), {Op::next}, frames(300), frames(5000), frames(200)}},
    {"action_on_a_checkpoint", "demo.vdm", VELDA_RATE_NATIVE, true,
     {frames(300), frames(1748), {Op::previous}, frames(64), frames(3000)}},
    {"action_just_before_the_batch_ends", "demo.vdm", VELDA_RATE_NATIVE, true,
     {frames(1000), frames(3095), {Op::next}, frames(1), frames(2), {Op::volume, 10}, frames(4000)}},
    {"action_where_the_batch_ends", "demo.vdm", VELDA_RATE_NATIVE, false,
     {frames(1000), frames(3096), {Op::next}, frames(4000)}},
    {"two_actions_between_two_renders", "demo.vdm", VELDA_RATE_NATIVE, true,
     {frames(500), frames(2500), {Op::next}, {Op::next}, frames(10), {Op::volume, 0}, {Op::volume, 64}, frames(6000)}},
    {"render_across_the_batch_and_long_renders", "demo.vdm", VELDA_RATE_NATIVE, true,
     {frames(300), frames(4000), {Op::next}, frames(2000), frames(700), frames(9000), {Op::previous}, frames(900)}},
    {"seek_inside_a_batch_and_back", "demo.vdm", VELDA_RATE_NATIVE, true,
     {frames(300), frames(1500), {Op::seek, 2.5}, frames(300), {Op::next}, frames(400), {Op::seek, 0.01}, frames(700)}},
    {"levels_turned_off_and_on_in_a_batch", "demo.vdm", VELDA_RATE_NATIVE, true,
     {frames(300), frames(400), {Op::levels}, frames(900), {Op::levels}, frames(1300), frames(4000)}},
    {"short_renders_with_actions", "demo.vdm", VELDA_RATE_NATIVE, true, shuffled(1, 700, 300)},
    {"short_renders_with_actions_without_levels", "demo.vdm", VELDA_RATE_NATIVE, false, shuffled(2, 1500, 200)},
    // velda-play's calls: 256 frames at 48 kHz through the live resampler.
    {"a_live_players_calls", "demo.vdm", 48000, true,
     repeat({frames(256), frames(256), frames(256), {Op::next}, frames(256), frames(256), {Op::volume, 30}}, 40)},
    {"a_live_players_calls_at_44100", "demo.vdm", 44100, true, shuffled(3, 512, 300)},
    // The end of the song and its fade, with actions on the way.
    {"to_the_end_with_a_fade", "tiny.vdm", VELDA_RATE_NATIVE, true,
     [] {
       std::vector<Step> steps{{Op::loops_and_fade, 0.5}};
       std::vector<Step> more = shuffled(4, 900, 1000);
       steps.insert(steps.end(), more.begin(), more.end());
       return steps;
     }()},
    {"to_the_end_with_a_fade_at_48000", "tiny.vdm", 48000, true,
     [] {
       std::vector<Step> steps{{Op::loops_and_fade, 0.3}};
       std::vector<Step> more = repeat({frames(256), frames(256), {Op::volume, 50}, frames(256)}, 520);
       steps.insert(steps.end(), more.begin(), more.end());
       return steps;
     }()},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class Ahead : public ::testing::TestWithParam<Scenario> {};

TEST_P(Ahead, sees_what_rendering_on_demand_gives) {
  const Scenario& s = GetParam();
  const Seen want = play(s, 0);
  ASSERT_FALSE(want.writes.empty());
  for (size_t ahead : {size_t(Song::kAhead), size_t(1024)}) {
    SCOPED_TRACE(ahead);
    const Seen got = play(s, ahead);
    EXPECT_EQ(got.got, want.got);
    ASSERT_EQ(got.out.size(), want.out.size());
    size_t differ = 0;
    while (differ < got.out.size() && got.out[differ] == want.out[differ]) ++differ;
    EXPECT_EQ(differ, want.out.size()) << "the first frame that differs";
    EXPECT_EQ(got.positions, want.positions);
    EXPECT_EQ(got.levels, want.levels);
    ASSERT_EQ(got.writes.size(), want.writes.size());
    EXPECT_EQ(got.writes, want.writes);
  }
}

INSTANTIATE_TEST_SUITE_P(Song, Ahead, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// The scenarios above are worth something only if the actions are heard
// and the song reaches its end in them.
TEST(Ahead, the_scenarios_reach_what_they_are_for) {
  auto find = [](const char* name) {
    for (const Scenario& s : kScenarios)
      if (std::string(s.name) == name) return s;
    return kScenarios.front();
  };
  Scenario with = find("action_just_before_the_batch_ends");
  Scenario without = with;
  without.steps.erase(without.steps.begin() + 2);
  without.steps.erase(without.steps.begin() + 4);
  const Seen a = play(with, Song::kAhead), b = play(without, Song::kAhead);
  ASSERT_EQ(a.out.size(), b.out.size());
  EXPECT_TRUE(std::equal(a.out.begin(), a.out.begin() + 4095, b.out.begin()));
  EXPECT_FALSE(std::equal(a.out.begin() + 4095, a.out.end(), b.out.begin() + 4095));
  for (const char* name : {"to_the_end_with_a_fade", "to_the_end_with_a_fade_at_48000"}) {
    const Seen end = play(find(name), Song::kAhead);
    EXPECT_EQ(end.got.back(), 0u) << name;
    bool faded = false;
    for (const auto& p : end.positions) faded |= std::get<5>(p) != 0;
    EXPECT_TRUE(faded) << name;
  }
}

}  // namespace

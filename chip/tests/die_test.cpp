// The chip against the die: for each reference stream in data/ (a native
// chip log and the die's own output for it, decoded from its DAC words), the
// chip's output equals the die's, sample for sample, from power-on.
//
//   chip_die_tests                      the tests
//   chip_die_tests --compare A B        exit 0 if audio files A and B hold
//                                       the same samples (for the render test)
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "chip/ym3812.h"
#include "chip_test_util.h"
#include "output/chiplog.h"

namespace velda::chip::test {
namespace {

std::vector<int16_t> read_audio(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<int16_t> v(size_t(info.frames) * size_t(info.channels));
  const sf_count_t got = sf_readf_short(f, v.data(), info.frames);
  sf_close(f);
  v.resize(size_t(got) * size_t(info.channels));
  return v;
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::vector<uint8_t> b;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) b.insert(b.end(), buf, buf + n);
    std::fclose(f);
  }
  return b;
}

struct Reference {
  output::ChipLog log;
  std::vector<int16_t> die;
};

Reference load(const std::string& name) {
  const std::string base = std::string(VELDA_CHIPREF) + "/" + name;
  const std::vector<uint8_t> text = read_bytes(base + ".writes");
  Reference r;
  r.log = output::read_native_log(text.data(), text.size());
  r.die = read_audio(base + ".lle.flac");
  return r;
}

// The level tap's entries, read and cleared at each sample that has writes.
struct LevelTrace {
  Ym3812::Levels now{};
  std::vector<std::vector<uint16_t>> taken;
  void take() {
    std::vector<uint16_t> v(std::begin(now.channel), std::end(now.channel));
    v.insert(v.end(), std::begin(now.drum), std::end(now.drum));
    taken.push_back(std::move(v));
    now = {};
  }
};

// Renders a log through the chip's face: each write before the sample it is
// stamped with, generate() calls of at most `chunk` samples (or `chunks`
// cycling through sizes, when given) between them; with a level tap if
// `trace` is given.
std::vector<int16_t> render(const output::ChipLog& log, const std::vector<size_t>& chunks, LevelTrace* trace = nullptr) {
  Ym3812 chip;
  if (trace) chip.set_levels(&trace->now);
  std::vector<int16_t> out(log.total_samples);
  size_t now = 0, next = 0, c = 0;
  while (now < out.size()) {
    if (trace && next < log.writes.size() && log.writes[next].sample <= now) trace->take();
    while (next < log.writes.size() && log.writes[next].sample <= now) {
      chip.write(log.writes[next].reg, log.writes[next].value);
      ++next;
    }
    size_t until = next < log.writes.size() ? size_t(log.writes[next].sample) : out.size();
    if (until > out.size()) until = out.size();
    if (!chunks.empty()) {
      until = std::min(until, now + chunks[c]);
      c = (c + 1) % chunks.size();
    }
    chip.generate(out.data() + now, until - now);
    now = until;
  }
  return out;
}

// The frame definition alone, one frame at a time.
std::vector<int16_t> render_frames(const output::ChipLog& log, LevelTrace* trace = nullptr) {
  TestChip chip;
  std::vector<int16_t> out(log.total_samples);
  size_t next = 0;
  for (size_t k = 0; k < out.size(); ++k) {
    if (trace && next < log.writes.size() && log.writes[next].sample <= k) trace->take();
    while (next < log.writes.size() && log.writes[next].sample <= k) {
      chip.write(log.writes[next].reg, log.writes[next].value);
      ++next;
    }
    detail::frames_generate(chip.s, &out[k], 1, trace ? &trace->now : nullptr);
  }
  return out;
}

// Where two sample streams first differ, as a message; empty if they are equal.
std::string difference(const std::vector<int16_t>& ours, const std::vector<int16_t>& die) {
  if (ours.size() != die.size()) return "length " + std::to_string(ours.size()) + ", die " + std::to_string(die.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    if (ours[i] != die[i]) {
      return "sample " + std::to_string(i) + ": " + std::to_string(ours[i]) + ", die " + std::to_string(die[i]);
    }
  }
  return "";
}

const char* const kStreams[] = {"a_single_note", "b_waves_feedback", "c_nine_channels", "d_rhythm", "e_random",
                                "f_envelopes",   "g_lfo",            "h_waveforms",     "i_rhythm", "j_timing"};

class Die : public testing::TestWithParam<const char*> {};

// Whole stretches between writes (the fast path), with and without a level
// tap, and the same chip in calls of awkward sizes (1 sample, a few, many),
// and the frame definition alone: all equal the die. The levels between
// writes are those of the frame definition.
TEST_P(Die, EveryStreamSampleForSample) {
  const Reference r = load(GetParam());
  ASSERT_FALSE(r.die.empty());
  ASSERT_EQ(r.die.size(), r.log.total_samples);
  EXPECT_EQ(difference(render(r.log, {}), r.die), "") << "stretches";
  EXPECT_EQ(difference(render(r.log, {1, 3, 700, 2, 1024, 1, 5000, 17}), r.die), "") << "short calls";
  LevelTrace fast, frames;
  EXPECT_EQ(difference(render(r.log, {}, &fast), r.die), "") << "stretches, level tap";
  EXPECT_EQ(difference(render_frames(r.log, &frames), r.die), "") << "frames";
  ASSERT_EQ(fast.taken.size(), frames.taken.size());
  for (size_t i = 0; i < fast.taken.size(); ++i) ASSERT_EQ(fast.taken[i], frames.taken[i]) << "levels before write " << i;
}

INSTANTIATE_TEST_SUITE_P(Chipref, Die, testing::ValuesIn(kStreams));

}  // namespace
}  // namespace velda::chip::test

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--compare") == 0) {
    const std::vector<int16_t> a = velda::chip::test::read_audio(argv[2]), b = velda::chip::test::read_audio(argv[3]);
    const std::string d = a.empty() ? "cannot read " + std::string(argv[2]) : velda::chip::test::difference(a, b);
    if (d.empty()) return 0;
    std::fprintf(stderr, "%s differs from %s: %s\n", argv[2], argv[3], d.c_str());
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

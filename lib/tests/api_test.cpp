// libvelda through its C API: the same samples, reasons and register writes
// as velda-render, and what the API adds (position, seek, actions, fade,
// pattern cells, threads).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velda.h"

namespace {

const std::string kExamples = VELDA_EXAMPLES;
// A file of this test's own (the tests run in parallel).
std::string tmp(const std::string& name) {
  return std::string(VELDA_TEST_TMP) + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "." +
         name;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

// Runs velda-render with `args`; its standard error goes to `err`.
int run_render(const std::string& args, std::string* err = nullptr) {
  std::string err_path = tmp("render.err");
  int rc = std::system((std::string(VELDA_RENDER) + " -q -f " + args + " 2>" + err_path).c_str());
  if (err) *err = slurp(err_path);
  return rc;
}

// The sample data of a WAV file.
std::string wav_data(const std::string& path) {
  std::string file = slurp(path);
  for (size_t at = 12; at + 8 <= file.size();) {
    uint32_t size;
    std::memcpy(&size, file.data() + at + 4, 4);
    if (file.compare(at, 4, "data") == 0) return file.substr(at + 8, size);
    at += 8 + size + (size & 1);
  }
  ADD_FAILURE() << path << " has no data chunk";
  return {};
}

struct Song {
  explicit Song(const std::string& path) {
    velda_error error;
    song = velda_open_file(path.c_str(), &error);
    EXPECT_NE(song, nullptr) << error.text;
  }
  ~Song() { velda_close(song); }
  velda_info info() const {
    velda_info i;
    EXPECT_EQ(velda_get_info(song, &i), VELDA_OK);
    return i;
  }
  velda_position position() const {
    velda_position p;
    EXPECT_EQ(velda_get_position(song, &p), VELDA_OK);
    return p;
  }
  // Renders `frames` frames (all to the end when 0) as bytes, in blocks of
  // `block` frames.
  std::string render(size_t bytes_per_frame, size_t frames = 0, size_t block = 1000) {
    std::string out;
    std::vector<char> buffer(block * bytes_per_frame);
    for (;;) {
      size_t want = frames ? std::min(block, frames - out.size() / bytes_per_frame) : block;
      if (want == 0) break;
      size_t n = velda_render(song, buffer.data(), want);
      out.append(buffer.data(), n * bytes_per_frame);
      if (n < want) break;
    }
    return out;
  }
  velda_song* song = nullptr;
};

std::string example(const std::string& name) { return kExamples + "/" + name; }

// A chip log of a module, written by velda-render (once per test run).
std::string chip_log_of(const std::string& module, const std::string& extension) {
  std::string path = tmp(module + "." + extension);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    EXPECT_EQ(run_render(example(module + ".vdm") + " -o " + path), 0);
  }
  return path;
}

TEST(Library, version_and_status_texts) {
  EXPECT_STREQ(velda_version(), "1.0.0");
  EXPECT_EQ(VELDA_VERSION, 10000);
  for (int s = VELDA_OK; s <= VELDA_ERR_INTERNAL; ++s)
    EXPECT_STRNE(velda_status_text(velda_status(s)), "unknown status") << s;
  EXPECT_STREQ(velda_status_text(velda_status(7)), "unknown status");
}

// Every input velda-render refuses, the library refuses with the same reason.
TEST(Library, refuses_what_velda_render_refuses_with_its_reason) {
  std::string module = slurp(example("tiny.vdm"));
  std::string bad_version = module;
  bad_version[16] = 0x11;
  std::string no_orders = module.substr(0, 18) + std::string(1, '\0') + std::string(1, '\0');
  no_orders[17] = 0;
  std::string vgm = slurp(chip_log_of("tiny", "vgm"));
  mkdir((tmp("a_folder")).c_str(), 0755);
  struct Case {
    const char* name;
    std::string bytes;
    velda_status status;
  } cases[] = {
      {"empty", "", VELDA_ERR_FORMAT},
      {"text", "hello, world\n", VELDA_ERR_FORMAT},
      {"bad_version", bad_version, VELDA_ERR_FORMAT},
      {"no_orders", no_orders, VELDA_ERR_FORMAT},
      {"cut_vgm", vgm.substr(0, 70), VELDA_ERR_FORMAT},
      {"missing", "", VELDA_ERR_IO},
      {"a_folder", "", VELDA_ERR_IO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp(c.name);
    if (c.status == VELDA_ERR_FORMAT) spit(path, c.bytes);
    velda_error error;
    EXPECT_EQ(velda_open_file(path.c_str(), &error), nullptr);
    EXPECT_EQ(error.status, c.status);
    EXPECT_EQ(std::string(error.text).rfind(path + ": ", 0), 0u) << error.text;
    std::string err;
    EXPECT_NE(run_render(path + " -o " + tmp("refused.wav"), &err), 0);
    EXPECT_NE(err.find(error.text), std::string::npos) << "velda-render said: " << err << "we said: " << error.text;
    if (c.status == VELDA_ERR_FORMAT && !c.bytes.empty()) {
      // From memory: the same reason, without a file name.
      velda_error from_memory;
      EXPECT_EQ(velda_open_memory(c.bytes.data(), c.bytes.size(), &from_memory), nullptr);
      EXPECT_EQ(from_memory.status, c.status);
      EXPECT_EQ(path + ": " + from_memory.text, error.text);
    }
  }
}

// Sample for sample what velda-render writes, for modules and chip logs, at
// each output setting, and as long as the info says.
TEST(Library, renders_what_velda_render_writes) {
  struct Case {
    std::string input;
    uint32_t rate;
    int channels;
    velda_sample_format format;
    uint32_t loops;
    std::string args;
    bool low_latency = false;
  } cases[] = {
      {example("tiny.vdm"), 48000, 2, VELDA_INT16, 1, ""},
      {example("tiny.vdm"), VELDA_RATE_NATIVE, 1, VELDA_FLOAT32, 1, "--rate native --channels 1 --float"},
      {example("tiny.vdm"), 44100, 1, VELDA_INT16, 3, "--rate 44100 --channels 1 --loops 3"},
      {example("slow.vdm"), 22050, 2, VELDA_FLOAT32, 1, "--rate 22050 --float"},
      {example("demo.vdm"), VELDA_RATE_NATIVE, 1, VELDA_INT16, 1, "--rate native --channels 1"},
      {chip_log_of("demo", "vgm"), 48000, 2, VELDA_INT16, 2, "--loops 2"},
      {chip_log_of("tiny", "dro"), 96000, 1, VELDA_INT16, 1, "--rate 96000 --channels 1"},
      {chip_log_of("tiny", "log"), VELDA_RATE_NATIVE, 2, VELDA_INT16, 1, "--rate native"},
      // The live players' resampler.
      {example("demo.vdm"), 48000, 1, VELDA_FLOAT32, 1, "--channels 1 --float --live-resampler", true},
      {chip_log_of("tiny", "dro"), 44100, 2, VELDA_INT16, 1, "--rate 44100 --live-resampler", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " " + c.args);
    std::string wav = tmp("expected.wav");
    ASSERT_EQ(run_render(c.input + " " + c.args + " -o " + wav), 0);
    std::string expected = wav_data(wav);

    Song song(c.input);
    ASSERT_EQ(velda_set_output(song.song, c.rate, c.channels, c.format), VELDA_OK);
    if (c.low_latency) {
      ASSERT_EQ(velda_set_low_latency(song.song, 1), VELDA_OK);
    }
    ASSERT_EQ(velda_set_loops(song.song, c.loops), VELDA_OK);
    size_t frame_bytes = size_t(c.channels) * (c.format == VELDA_INT16 ? 2 : 4);
    std::string got = song.render(frame_bytes, 0, 777);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the samples differ";
    velda_info info = song.info();
    EXPECT_EQ(info.total_frames, got.size() / frame_bytes);
    if (c.loops == 1) {
      EXPECT_EQ(info.length_frames, info.total_frames);
    }
    // DRO files and native logs carry no loop point.
    bool loops = info.kind == VELDA_KIND_MODULE || info.kind == VELDA_KIND_VGM;
    EXPECT_EQ(info.has_loop, loops);
    velda_position end = song.position();
    EXPECT_EQ(end.frame, info.total_frames);
    EXPECT_EQ(end.loop, loops ? c.loops : 0);
  }
}

// The register writes reach the callback as velda-render's chip log has them:
// a module's at the samples the player made them; a chip log's in its order,
// each a sample after the one before at the least (the bus's time), so those
// that a VGM file puts on the same sample come a little later.
TEST(Library, write_callback_gives_the_chip_log) {
  for (std::string input : {example("demo.vdm"), chip_log_of("demo", "vgm")}) {
    SCOPED_TRACE(input);
    bool module = input == example("demo.vdm");
    std::string log = tmp("writes.log");
    ASSERT_EQ(run_render(input + " -o " + log), 0);
    std::string expected = slurp(log);
    expected = expected.substr(0, expected.rfind("end "));

    Song song(input);
    std::string got;
    velda_set_write_callback(
        song.song,
        [](void* user, uint64_t sample, uint8_t reg, uint8_t value) {
          char line[64];
          std::snprintf(line, sizeof line, "%llu %02x %02x\n", (unsigned long long)sample, reg, value);
          *static_cast<std::string*>(user) += line;
        },
        &got);
    ASSERT_EQ(velda_set_output(song.song, VELDA_RATE_NATIVE, 1, VELDA_INT16), VELDA_OK);
    song.render(2);
    if (module) {
      EXPECT_TRUE(got == expected) << got.size() << " bytes of writes, expected " << expected.size();
      continue;
    }
    std::istringstream want(expected), have(got);
    unsigned long long want_sample, have_sample, last = 0;
    std::string want_reg, want_value, have_reg, have_value;
    size_t writes = 0;
    while (want >> want_sample >> want_reg >> want_value) {
      ASSERT_TRUE(have >> have_sample >> have_reg >> have_value) << "write " << writes << " is missing";
      EXPECT_EQ(have_reg + " " + have_value, want_reg + " " + want_value) << "write " << writes;
      EXPECT_GE(have_sample, want_sample);
      EXPECT_LE(have_sample, want_sample + 8);
      if (writes++ > 0) {
        EXPECT_GT(have_sample, last);
      }
      last = have_sample;
    }
    EXPECT_FALSE(have >> have_sample) << "more writes than the log has";
    EXPECT_GT(writes, 1000u);
  }
}

// Seeking plays through to the point: what follows equals continuous play,
// forwards, backwards and across the loop, resampled or not.
TEST(Library, seek_is_continuous_play) {
  for (uint32_t rate : {uint32_t(VELDA_RATE_NATIVE), 48000u}) {
    SCOPED_TRACE(rate);
    Song whole(example("demo.vdm"));
    velda_set_output(whole.song, rate, 1, VELDA_FLOAT32);
    velda_set_loops(whole.song, 2);
    std::string all = whole.render(4);
    double frame_rate = rate ? rate : 3579545.0 / 72;

    Song song(example("demo.vdm"));
    velda_set_output(song.song, rate, 1, VELDA_FLOAT32);
    velda_set_loops(song.song, 2);
    velda_info info = song.info();
    for (double at : {30.0, 2.5, info.length_seconds + 1.0, 0.0}) {
      SCOPED_TRACE(at);
      ASSERT_EQ(velda_seek(song.song, at), VELDA_OK);
      uint64_t frame = uint64_t(std::llround(at * frame_rate));
      EXPECT_EQ(song.position().frame, frame);
      std::string next = song.render(4, 5000);
      EXPECT_TRUE(next == all.substr(frame * 4, 5000 * 4));
    }
    EXPECT_EQ(velda_seek(song.song, -1), VELDA_ERR_ARGUMENT);
    EXPECT_EQ(velda_seek(song.song, NAN), VELDA_ERR_ARGUMENT);
    // Past the end: at the end, nothing more to render.
    EXPECT_EQ(velda_seek(song.song, 1e6), VELDA_OK);
    EXPECT_EQ(song.position().frame, info.total_frames);
    char buffer[16];
    EXPECT_EQ(velda_render(song.song, buffer, 1), 0u);
  }
}

// The position follows the order list; the actions do what velda's keys do.
TEST(Library, position_and_actions) {
  Song song(example("demo.vdm"));
  velda_set_output(song.song, 48000, 2, VELDA_INT16);
  velda_info info = song.info();
  EXPECT_EQ(info.kind, VELDA_KIND_MODULE);
  EXPECT_GT(info.order_count, 1u);
  EXPECT_NEAR(info.tick_rate, 50.0, 0.01);
  EXPECT_NEAR(info.length_seconds, double(info.length_ticks + 1) / info.tick_rate, 0.01);
  EXPECT_EQ(velda_get_volume(song.song), 64);
  // The title is the description's first line, as velda-render's tags have it.
  EXPECT_GT(std::strlen(info.title), 0u);
  EXPECT_EQ(std::string(info.description).rfind(info.title, 0), 0u);
  EXPECT_NE(std::string(info.description).find('\n'), std::string::npos);

  // Walks along: order positions and lines never go back, ticks count up.
  velda_position last = song.position();
  EXPECT_EQ(last.tick, 0u);
  for (int i = 0; i < 200; ++i) {
    song.render(4, 2400);
    velda_position p = song.position();
    EXPECT_TRUE(p.order > last.order || (p.order == last.order && p.line >= last.line)) << i;
    EXPECT_GE(p.tick, last.tick);
    EXPECT_NEAR(double(p.tick), p.seconds * info.tick_rate, 1.5);
    last = p;
  }
  EXPECT_GT(last.order, 0u);

  // The next order position starts it from line 0, heard after the
  // resampler's delay (about 20 ms).
  uint32_t order = last.order;
  ASSERT_EQ(velda_next_order(song.song), VELDA_OK);
  song.render(4, 2400);
  EXPECT_EQ(song.position().order, (order + 1) % info.order_count);
  EXPECT_LE(song.position().line, 1u);
  ASSERT_EQ(velda_previous_order(song.song), VELDA_OK);
  song.render(4, 2400);
  EXPECT_EQ(song.position().order, order);
  EXPECT_LE(song.position().line, 1u);

  EXPECT_EQ(velda_set_volume(song.song, 65), VELDA_ERR_ARGUMENT);
  EXPECT_EQ(velda_set_volume(song.song, -1), VELDA_ERR_ARGUMENT);
  EXPECT_EQ(velda_set_volume(song.song, 20), VELDA_OK);
  EXPECT_EQ(velda_get_volume(song.song), 20);

  // A chip log has no order positions and no volume.
  Song log(chip_log_of("tiny", "vgm"));
  EXPECT_EQ(velda_next_order(log.song), VELDA_ERR_NOT_APPLICABLE);
  EXPECT_EQ(velda_set_volume(log.song, 3), VELDA_ERR_NOT_APPLICABLE);
  EXPECT_EQ(velda_get_volume(log.song), -1);
  EXPECT_EQ(velda_order_pattern(log.song, 0), -1);
  EXPECT_EQ(log.info().kind, VELDA_KIND_VGM);
  EXPECT_GT(log.info().writes, 0u);
}

// A volume set before the first tick is velda-render's --volume.
TEST(Library, volume_is_velda_renders) {
  std::string wav = tmp("volume.wav");
  ASSERT_EQ(run_render(example("tiny.vdm") + " --volume 30 -o " + wav), 0);
  Song song(example("tiny.vdm"));
  ASSERT_EQ(velda_set_volume(song.song, 30), VELDA_OK);
  EXPECT_TRUE(song.render(4) == wav_data(wav));
  // It stays through a restart of the song.
  ASSERT_EQ(velda_set_output(song.song, 48000, 2, VELDA_INT16), VELDA_OK);
  EXPECT_TRUE(song.render(4) == wav_data(wav));
}

// The fade: the loops as they are, then the gain falling to nothing.
TEST(Library, fade_after_the_last_loop) {
  Song plain(example("tiny.vdm"));
  velda_set_output(plain.song, 48000, 1, VELDA_FLOAT32);
  velda_set_loops(plain.song, 0);  // for ever: the fade's stretch unfaded
  velda_info info = plain.info();
  EXPECT_EQ(info.total_frames, 0u);
  std::string unfaded = plain.render(4, info.length_frames + 96000);

  Song song(example("tiny.vdm"));
  velda_set_output(song.song, 48000, 1, VELDA_FLOAT32);
  ASSERT_EQ(velda_set_fade(song.song, 2.0), VELDA_OK);
  EXPECT_EQ(velda_set_fade(song.song, -1), VELDA_ERR_ARGUMENT);
  info = song.info();
  ASSERT_EQ(info.total_frames, info.length_frames + 96000);
  std::string faded = song.render(4);
  ASSERT_EQ(faded.size(), unfaded.size());
  EXPECT_EQ(faded.compare(0, info.length_frames * 4, unfaded, 0, info.length_frames * 4), 0);
  const float* a = reinterpret_cast<const float*>(unfaded.data());
  const float* b = reinterpret_cast<const float*>(faded.data());
  for (uint64_t f = info.length_frames; f < info.total_frames; f += 997) {
    double gain = 1.0 - double(f - info.length_frames) / 96000.0;
    EXPECT_NEAR(b[f], a[f] * gain, 1e-6) << f;
  }
  velda_position end = song.position();
  EXPECT_EQ(end.loop, 1u);
  EXPECT_FALSE(end.fading);
  velda_seek(song.song, info.length_seconds + 1);
  EXPECT_TRUE(song.position().fading);
}

// Two songs on two threads at once give what each gives alone.
TEST(Library, songs_on_two_threads_are_independent) {
  struct Job {
    std::string input;
    uint32_t rate;
    std::string alone, together;
  } jobs[] = {{example("demo.vdm"), 48000, {}, {}}, {chip_log_of("demo", "vgm"), 44100, {}, {}}};
  auto run = [](Job& job, std::string& out) {
    Song song(job.input);
    velda_set_output(song.song, job.rate, 2, VELDA_INT16);
    velda_enable_levels(song.song, 1);
    out = song.render(4, 1500000, 512);
  };
  for (Job& job : jobs) run(job, job.alone);
  std::thread a(run, std::ref(jobs[0]), std::ref(jobs[0].together));
  std::thread b(run, std::ref(jobs[1]), std::ref(jobs[1].together));
  a.join();
  b.join();
  for (Job& job : jobs) {
    EXPECT_EQ(job.alone.size(), 1500000u * 4);
    EXPECT_TRUE(job.alone == job.together) << job.input;
  }
}

// The cells of a pattern line, as the module stores them.
TEST(Library, pattern_cells) {
  // tiny.vdm: one instrument, one pattern of five lines on channel 0.
  Song song(example("tiny.vdm"));
  EXPECT_EQ(velda_order_pattern(song.song, 0), 0);
  EXPECT_EQ(velda_order_pattern(song.song, 1000), -1);
  velda_cell cells[9];
  int notes = 0;
  for (uint32_t line = 0; line < 64; ++line) {
    ASSERT_EQ(velda_get_line(song.song, 0, line, cells), VELDA_OK);
    for (const velda_cell& c : cells) {
      if (c.note == 0) continue;
      ++notes;
      EXPECT_TRUE((c.note >= 1 && c.note <= 12) || c.note == 15);
      EXPECT_LE(c.instrument, 31);
    }
  }
  EXPECT_GT(notes, 0);
  EXPECT_EQ(velda_get_line(song.song, 0, 64, cells), VELDA_ERR_ARGUMENT);
  EXPECT_EQ(velda_get_line(song.song, 1000, 0, cells), VELDA_ERR_ARGUMENT);
}

// Levels: off they read 0; on they show the voices sounding, within full
// scale, and reading clears them.
TEST(Library, levels) {
  Song song(example("demo.vdm"));
  float levels[VELDA_LEVELS];
  int rhythm = -1;
  song.render(4, 48000);
  ASSERT_EQ(velda_get_levels(song.song, levels, &rhythm), VELDA_OK);
  for (float l : levels) EXPECT_EQ(l, 0.0f);
  EXPECT_TRUE(rhythm == 0 || rhythm == 1);
  ASSERT_EQ(velda_enable_levels(song.song, 1), VELDA_OK);
  song.render(4, 48000);
  ASSERT_EQ(velda_get_levels(song.song, levels, nullptr), VELDA_OK);
  int sounding = 0;
  for (float l : levels) {
    EXPECT_GE(l, 0.0f);
    EXPECT_LE(l, 1.0f);
    sounding += l > 0.001f;
  }
  EXPECT_GE(sounding, 3);  // the demo's second second: bass, pad, lead at the least
  ASSERT_EQ(velda_get_levels(song.song, levels, nullptr), VELDA_OK);
  for (float l : levels) EXPECT_EQ(l, 0.0f);
}

// Null handles and pointers, and values out of range, are refused, not
// followed.
TEST(Library, bad_arguments) {
  velda_info info;
  velda_position position;
  velda_cell cells[9];
  float levels[VELDA_LEVELS];
  char buffer[64];
  EXPECT_EQ(velda_open_file(nullptr, nullptr), nullptr);
  EXPECT_EQ(velda_open_memory(nullptr, 5, nullptr), nullptr);
  velda_close(nullptr);
  EXPECT_EQ(velda_set_output(nullptr, 48000, 2, VELDA_INT16), VELDA_ERR_ARGUMENT);
  EXPECT_EQ(velda_set_loops(nullptr, 1), VELDA_ERR_ARGUMENT);
  EXPECT_EQ(velda_set_fade(nullptr, 1), VELDA_ERR_ARGUMENT);
  EXPECT_EQ(velda_render(nullptr, buffer, 1), 0u);
  EXPECT_EQ(velda_get_info(nullptr, &info), VELDA_ERR_ARGUMENT);
  EXPECT_EQ(velda_get_position(nullptr, &position), VELDA_ERR_ARGUMENT);
  EXPECT_EQ(velda_seek(nullptr, 1), VELDA_ERR_ARGUMENT);
  EXPECT_EQ(velda_set_volume(nullptr, 1), VELDA_ERR_ARGUMENT);
  EXPECT_EQ(velda_get_volume(nullptr), -1);
  EXPECT_EQ(velda_next_order(nullptr), VELDA_ERR_ARGUMENT);
  EXPECT_EQ(velda_previous_order(nullptr), VELDA_ERR_ARGUMENT);
  EXPECT_EQ(velda_order_pattern(nullptr, 0), -1);
  EXPECT_EQ(velda_get_line(nullptr, 0, 0, cells), VELDA_ERR_ARGUMENT);
  EXPECT_EQ(velda_enable_levels(nullptr, 1), VELDA_ERR_ARGUMENT);
  EXPECT_EQ(velda_get_levels(nullptr, levels, nullptr), VELDA_ERR_ARGUMENT);
  EXPECT_EQ(velda_set_write_callback(nullptr, nullptr, nullptr), VELDA_ERR_ARGUMENT);

  Song song(example("tiny.vdm"));
  EXPECT_EQ(velda_render(song.song, nullptr, 1), 0u);
  EXPECT_EQ(velda_get_info(song.song, nullptr), VELDA_ERR_ARGUMENT);
  for (uint32_t rate : {7999u, 384001u})
    EXPECT_EQ(velda_set_output(song.song, rate, 2, VELDA_INT16), VELDA_ERR_ARGUMENT) << rate;
  EXPECT_EQ(velda_set_output(song.song, 48000, 3, VELDA_INT16), VELDA_ERR_ARGUMENT);
  EXPECT_EQ(velda_set_output(song.song, 8000, 1, VELDA_INT16), VELDA_OK);
}

}  // namespace

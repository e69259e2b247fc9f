// What velda's audio thread costs at SDL's pace, in CPU of one core, piece by
// piece: SDL's audio thread alone (a callback that fills silence, the disk
// driver writing to /dev/null) at 256 and 1024 frames a call; the live
// renderer called as SDL calls it (256 frames every 5.3 ms, 1024 every
// 21.3 ms), rendering the chip on demand or a batch ahead; libvelda called
// as velda-play calls it (256 frames of a module through the live
// resampler; the level tap on for its meters in a terminal, off without
// one), the same two ways; and the resampler alone
// in those calls. Each call comes after a sleep, as in the player, so
// what a call finds cold in the cache is counted. The figures go round by
// round, interleaved, and the median of the rounds is printed with the
// spread. Prints figures; asserts nothing. Pin it to one core:
//
//   taskset -c N build/bench/live_wake_bench [--seconds S] [--runs R] [MODULE]
#include <SDL.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/files.h"
#include "host/live/live_renderer.h"
#include "lib/song.h"
#include "output/resampler.h"

namespace {

using namespace velda;

constexpr int kRate = 48000;
constexpr double kChipRate = 3579545.0 / 72;

uint64_t thread_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

void sleep_until(std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); }

// SDL's audio thread with nothing to do but silence: its CPU over `seconds`,
// read in the callback from its own thread clock.
struct Idle {
  uint64_t first_ns = 0, last_ns = 0;
  int calls = 0;
};

void idle_callback(void* user, Uint8* stream, int bytes) {
  auto* idle = static_cast<Idle*>(user);
  std::memset(stream, 0, static_cast<size_t>(bytes));
  uint64_t now = thread_ns();
  if (idle->calls == 0) idle->first_ns = now;
  idle->last_ns = now;
  ++idle->calls;
}

double sdl_alone(int frames, double seconds) {
  Idle idle;
  SDL_AudioSpec want, have;
  SDL_zero(want);
  want.freq = kRate;
  want.format = AUDIO_F32SYS;
  want.channels = 1;
  want.samples = static_cast<Uint16>(frames);
  want.callback = idle_callback;
  want.userdata = &idle;
  SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (device == 0) return -1;
  SDL_PauseAudioDevice(device, 0);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  SDL_LockAudioDevice(device);
  Idle got = idle;
  SDL_UnlockAudioDevice(device);
  SDL_CloseAudioDevice(device);
  if (got.calls < 2) return -1;
  double span = static_cast<double>(got.calls - 1) * have.samples / kRate;
  return 100.0 * static_cast<double>(got.last_ns - got.first_ns) / 1e9 / span;
}

// `call` (which makes `frames` frames) made every `frames` frames of time, as
// SDL would, after 20 calls to get past the start: percent of one core.
template <typename Call>
double percent_at_pace(int frames, double seconds, Call&& call) {
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / kRate));
  const int calls = static_cast<int>(seconds * kRate / frames);
  for (int i = 0; i < 20; ++i) call();
  uint64_t spent = 0;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    next += period;
    sleep_until(next);
    uint64_t t0 = thread_ns();
    call();
    spent += thread_ns() - t0;
  }
  double audio = static_cast<double>(calls) * frames / kRate;
  return 100.0 * static_cast<double>(spent) / 1e9 / audio;
}

// The live renderer called as SDL calls it.
double renderer_at_pace(const std::vector<uint8_t>& image, int frames, size_t batch, double seconds) {
  live::LiveRenderer renderer(kRate, batch);
  renderer.player().player_start(image.data(), static_cast<u32>(image.size()));
  std::vector<float> out(static_cast<size_t>(frames));
  return percent_at_pace(frames, seconds, [&] { renderer.render(out.data(), out.size()); });
}

// libvelda's song as velda-play plays it, called every 256 frames of time.
double library_at_pace(const std::vector<uint8_t>& image, size_t ahead, bool meters, double seconds) {
  constexpr int frames = 256;
  lib::Song song(image);
  song.set_low_latency(true);
  song.set_output(kRate, 1, VELDA_FLOAT32);
  song.set_ahead(ahead);
  song.set_loops(0);
  song.enable_levels(meters);
  std::vector<float> out(frames);
  float levels[VELDA_LEVELS];
  int rhythm;
  return percent_at_pace(frames, seconds, [&] {
    song.render(out.data(), frames);
    song.take_levels(levels, rhythm);
  });
}

// The resampler alone, fed a chip stream in calls of `samples` after sleeps
// of `sleep_ms` (0: none): ns a chip sample.
double resampler_at_pace(size_t samples, double sleep_ms, double seconds) {
  output::Resampler resampler(kRate, output::Resampler::Use::Live);
  const size_t calls = static_cast<size_t>(seconds * kChipRate / static_cast<double>(samples));
  std::vector<int16_t> in(samples);
  std::vector<float> out;
  out.reserve(16384);
  uint64_t spent = 0;
  uint32_t noise = 1;
  auto next = std::chrono::steady_clock::now();
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double, std::milli>(sleep_ms));
  for (size_t c = 0; c < calls; ++c) {
    for (int16_t& x : in) {
      noise = noise * 1664525u + 1013904223u;
      x = static_cast<int16_t>(noise >> 18);
    }
    if (sleep_ms > 0) {
      next += period;
      sleep_until(next);
    }
    uint64_t t0 = thread_ns();
    resampler.process(in.data(), in.size(), out);
    spent += thread_ns() - t0;
    if (out.size() > 8192) out.clear();
  }
  return static_cast<double>(spent) / static_cast<double>(calls * samples);
}

struct Figure {
  const char* what;
  const char* unit;
  std::vector<double> runs;
};

void print(const Figure& f) {
  std::vector<double> v = f.runs;
  std::sort(v.begin(), v.end());
  if (v.empty() || v.front() < 0) {
    std::printf("  %-62s (could not run)\n", f.what);
    return;
  }
  std::printf("  %-62s %6.2f %s  (%.2f to %.2f)\n", f.what, v[v.size() / 2], f.unit, v.front(), v.back());
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  int runs = 5;
  std::string module = std::string(VELDA_EXAMPLES) + "/demo.vdm";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      module = argv[i];
    }
  }
  if (!(seconds > 0 && seconds <= 600) || runs < 1 || runs > 100) {
    std::fprintf(stderr, "live_wake_bench: --seconds must be in (0, 600], --runs in 1..100\n");
    return 2;
  }
  std::vector<uint8_t> image;
  std::string error;
  if (!host::read_file(module, image, error)) {
    std::fprintf(stderr, "live_wake_bench: %s\n", error.c_str());
    return 1;
  }
  std::printf("module: %s, 48000 Hz; %g s a figure, median of %d rounds (lowest to highest)\n", module.c_str(),
              seconds, runs);

  SDL_LogSetOutputFunction([](void*, int, SDL_LogPriority, const char*) {}, nullptr);
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
  const bool sdl = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
  const size_t batch = live::LiveRenderer::kBatch;
  Figure figures[] = {
      {"SDL's audio thread alone, 256 frames a call", "% of a core", {}},
      {"SDL's audio thread alone, 1024 frames a call", "% of a core", {}},
      {"live renderer, 256 frames a call, the chip on demand", "% of a core", {}},
      {"live renderer, 256 frames a call, the chip a batch ahead", "% of a core", {}},
      {"live renderer, 1024 frames a call, the chip on demand", "% of a core", {}},
      {"libvelda as velda-play calls it, meters, on demand", "% of a core", {}},
      {"libvelda as velda-play calls it, meters, the chip ahead", "% of a core", {}},
      {"libvelda as velda-play calls it, no meters, on demand", "% of a core", {}},
      {"libvelda as velda-play calls it, no meters, the chip ahead", "% of a core", {}},
      {"resampler, calls of 265 chip samples 5.3 ms apart", "ns a sample", {}},
      {"resampler, calls of 1060 chip samples 21.3 ms apart", "ns a sample", {}},
      {"resampler, calls of 265 chip samples back to back", "ns a sample", {}},
  };
  for (int r = 0; r < runs; ++r) {
    figures[0].runs.push_back(sdl ? sdl_alone(256, seconds) : -1);
    figures[1].runs.push_back(sdl ? sdl_alone(1024, seconds) : -1);
    figures[2].runs.push_back(renderer_at_pace(image, 256, 0, seconds));
    figures[3].runs.push_back(renderer_at_pace(image, 256, batch, seconds));
    figures[4].runs.push_back(renderer_at_pace(image, 1024, 0, seconds));
    figures[5].runs.push_back(library_at_pace(image, 0, true, seconds));
    figures[6].runs.push_back(library_at_pace(image, lib::Song::kAhead, true, seconds));
    figures[7].runs.push_back(library_at_pace(image, 0, false, seconds));
    figures[8].runs.push_back(library_at_pace(image, lib::Song::kAhead, false, seconds));
    figures[9].runs.push_back(resampler_at_pace(265, 256.0 * 1000 / kRate, seconds));
    figures[10].runs.push_back(resampler_at_pace(1060, 1024.0 * 1000 / kRate, seconds));
    figures[11].runs.push_back(resampler_at_pace(265, 0, seconds));
  }
  if (sdl) SDL_QuitSubSystem(SDL_INIT_AUDIO);
  for (const Figure& f : figures) print(f);
  return 0;
}

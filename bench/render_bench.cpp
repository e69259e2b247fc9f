// How fast velda-render's work goes: seconds of audio rendered per second of
// wall time, a module to 48 kHz FLAC. First each stage by itself on the
// song: the chip alone (the song's register writes, recorded beforehand,
// played into the chip as chip_bench plays its stream), the song and the
// chip (what a render's first stage does), the output stage (resampler,
// gain, fade) on those chip samples, the encoder on its frames (alone, and
// with a second thread hashing its signature, as in a render of concurrent
// stages). Then a single file with its stages one after another on one
// thread, the same with the stages on threads of their
// own (velda-render's way for one input), and a batch of files on N workers,
// one render each (its way for several), against the same batch on one
// worker. Each figure is the median of RUNS. Prints figures; asserts
// nothing. Pin it: `taskset -c 12 render_bench` for one core; give the
// concurrent figure three cores, the batch N.
//
//   render_bench [MODULE] [--seconds S] [--jobs N] [--runs R]
//
// MODULE defaults to the bundled demo; S (default 60) is the length of
// each render; N defaults to the cores it may use; R to 5.
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "chip/ym3812.h"
#include "host/files.h"
#include "host/render_job.h"
#include "host/renderer.h"
#include "host/session.h"
#include "output/chiplog.h"
#include "output/encoder.h"
#include "output/resampler.h"

using velda::host::RenderJob;
using velda::host::RenderOptions;

namespace {

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Runs `count` renders on `threads` threads; returns the wall time.
double render_batch(const std::string& module, const std::string& dir, unsigned count, unsigned threads,
                    const RenderOptions& options) {
  std::atomic<unsigned> next{0};
  std::atomic<bool> failed{false};
  auto worker = [&] {
    for (unsigned i = next++; i < count; i = next++) {
      RenderJob job{module, dir + "/out" + std::to_string(i) + ".flac"};
      std::string message;
      if (!velda::host::run_render_job(job, options, message, [](double) {})) {
        std::fprintf(stderr, "render_bench: %s\n", message.c_str());
        failed = true;
      }
    }
  };
  double start = now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  double wall = now() - start;
  if (failed) std::exit(1);
  return wall;
}

// The median of `runs` timings of f().
template <typename F>
double median_time(int runs, F f) {
  std::vector<double> t;
  for (int r = 0; r < runs; ++r) {
    double start = now();
    f();
    t.push_back(now() - start);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Each stage of the render by itself, on `seconds` of the song.
void stage_figures(const std::string& module, const std::string& dir, double seconds, int runs) {
  using namespace velda;
  std::vector<uint8_t> image;
  std::string message;
  // The song's writes, as velda-render records them for a VGM file.
  RenderOptions vgm;
  vgm.format = "vgm";
  vgm.seconds = seconds;
  RenderJob job{module, dir + "/song.vgm"};
  if (!host::run_render_job(job, vgm, message, [](double) {}) || !host::read_file(job.output, image, message)) {
    std::fprintf(stderr, "render_bench: %s\n", message.c_str());
    std::exit(1);
  }
  output::ChipLog log = output::read_chip_log(image);
  const uint64_t samples = log.total_samples;
  std::vector<int16_t> chip_out(samples);
  double chip_alone = median_time(runs, [&] {
    chip::Ym3812 chip;
    uint64_t at = 0;
    size_t w = 0;
    while (at < samples) {
      while (w < log.writes.size() && log.writes[w].sample <= at) chip.write(log.writes[w].reg, log.writes[w].value), ++w;
      uint64_t until = w < log.writes.size() ? std::min<uint64_t>(samples, log.writes[w].sample) : samples;
      chip.generate(chip_out.data() + at, size_t(until - at));
      at = until;
    }
  });
  std::vector<uint8_t> song;
  if (!host::read_file(module, song, message)) std::exit(1);
  double with_song = median_time(runs, [&] {
    host::Session session(song);
    host::ChipRenderer renderer(session);
    session.start();
    for (uint64_t at = 0; at < samples; at += 4096)
      renderer.render(chip_out.data() + at, size_t(std::min<uint64_t>(4096, samples - at)));
  });
  host::RenderPlan plan;
  plan.rate = 48000;
  plan.total = plan.body = host::chip_to_rate(samples, 48000);
  plan.chip_samples = samples;
  std::vector<float> frames;
  double stage = median_time(runs, [&] {
    frames.clear();
    host::OutputStage out(plan, 0);
    for (uint64_t at = 0; at < samples; at += 4096)
      out.push(chip_out.data() + at, size_t(std::min<uint64_t>(4096, samples - at)), frames);
    out.finish(frames);
  });
  // Alone, and with a second thread doing what the encoder leaves to be
  // done beside it (the signature), as the resampler's does in a render.
  auto encoder = [&](bool helped) {
    return median_time(runs, [&] {
      output::EncoderOptions eo;
      eo.format = output::AudioFormat::Flac;
      eo.concurrent = helped;
      auto enc = output::open_encoder(dir + "/stage.flac", eo);
      std::atomic<bool> done{false};
      std::thread helper;
      if (helped)
        helper = std::thread([&] {
          while (!done) {
            if (!enc->help()) std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        });
      for (size_t at = 0; at < frames.size(); at += 4096)
        enc->write(frames.data() + at, std::min<size_t>(4096, frames.size() - at));
      done = true;
      if (helper.joinable()) helper.join();
      enc->finish();
    });
  };
  double encode = encoder(false), helped = encoder(true);
  double audio = double(samples) / output::kChipRate;
  std::printf("the chip alone:              %6.3f s, %5.0fx real time\n", chip_alone, audio / chip_alone);
  std::printf("the song and the chip:       %6.3f s, %5.0fx real time\n", with_song, audio / with_song);
  std::printf("output stage (resampler):    %6.3f s, %5.0fx real time\n", stage, audio / stage);
  std::printf("FLAC encoder (with 16 bits): %6.3f s, %5.0fx real time\n", encode, audio / encode);
  std::printf("the same, signature beside:  %6.3f s, %5.0fx real time\n", helped, audio / helped);
}

}  // namespace

int main(int argc, char** argv) {
  std::string module = VELDA_EXAMPLES "/demo.vdm";
  double seconds = 60;
  unsigned jobs = velda::host::usable_cores();
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (a == "--jobs" && i + 1 < argc) jobs = unsigned(std::atoi(argv[++i]));
    else if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else module = a;
  }
  if (seconds <= 0 || jobs == 0 || runs < 1) {
    std::fprintf(stderr, "usage: render_bench [MODULE] [--seconds S] [--jobs N] [--runs R]\n");
    return 2;
  }

  // The files go to $TMPDIR (default /tmp): each is synced to its disk when
  // it is complete, as velda-render's files are.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/render-bench-XXXXXX";
  if (!mkdtemp(pattern.data())) return 1;
  std::string dir = pattern;

  RenderOptions options;
  options.format = "flac";
  options.rate = 48000;
  options.seconds = seconds;

  auto median = [&](unsigned count, unsigned threads, const RenderOptions& o) {
    std::vector<double> t;
    for (int r = 0; r < runs; ++r) t.push_back(render_batch(module, dir, count, threads, o));
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  };
  std::printf("module %s, %.0f s of audio per render, 48 kHz stereo 16-bit FLAC, median of %d\n", module.c_str(),
              seconds, runs);
  render_batch(module, dir, 1, 1, options);  // warm up
  stage_figures(module, dir, seconds, runs);
  double one = median(1, 1, options);
  std::printf("one file, one thread:        %6.3f s wall, %5.0fx real time\n", one, seconds / one);
  RenderOptions staged = options;
  staged.concurrent_stages = true;
  double two = median(1, 1, staged);
  std::printf("one file, concurrent stages: %6.3f s wall, %5.0fx real time\n", two, seconds / two);
  unsigned count = jobs * 2;
  double serial = median(count, 1, options);
  double batch = median(count, jobs, options);
  std::printf("batch of %u on 1 worker:     %6.3f s wall, %5.0fx real time\n", count, serial, count * seconds / serial);
  std::printf("batch of %u on %u workers:    %6.3f s wall, %5.0fx real time, %.2f times one worker\n", count, jobs,
              batch, count * seconds / batch, serial / batch);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

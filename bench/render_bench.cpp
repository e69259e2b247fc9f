// How fast velda-render's work goes: seconds of audio rendered per second of
// wall time, a module to 48 kHz FLAC, once for a single file and once for a
// batch of files on all cores (the way velda-render runs several inputs).
// Prints figures; asserts nothing.
//
//   render_bench [MODULE] [--seconds S] [--jobs N]
//
// MODULE defaults to the bundled demo; S (default 120) is the length of
// each render.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/render_job.h"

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

}  // namespace

int main(int argc, char** argv) {
  std::string module = VELDA_EXAMPLES "/demo.vdm";
  double seconds = 120;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (a == "--jobs" && i + 1 < argc) jobs = unsigned(std::atoi(argv[++i]));
    else module = a;
  }
  if (seconds <= 0 || jobs == 0) {
    std::fprintf(stderr, "usage: render_bench [MODULE] [--seconds S] [--jobs N]\n");
    return 2;
  }

  char pattern[] = "/tmp/render-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  std::string dir = pattern;

  RenderOptions options;
  options.format = "flac";
  options.rate = 48000;
  options.seconds = seconds;

  std::printf("module %s, %.0f s of audio per render, 48 kHz stereo 16-bit FLAC\n", module.c_str(), seconds);
  render_batch(module, dir, 1, 1, options);  // warm up
  double one = render_batch(module, dir, 1, 1, options);
  std::printf("one file:        %7.2f s wall, %8.1f s of audio per second (%.0fx real time)\n", one,
              seconds / one, seconds / one);
  unsigned count = jobs * 2;
  double batch = render_batch(module, dir, count, jobs, options);
  std::printf("batch of %3u on %u threads: %7.2f s wall, %8.1f s of audio per second (%.0fx real time)\n", count,
              jobs, batch, count * seconds / batch, count * seconds / batch);

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

// velda-render: plays modules and chip logs offline and writes what they make.
//
//   velda-render INPUT... [-o OUT] [--format FMT] [options]
//
// INPUT is a module, a VGM/VGZ file, a DRO file or a native chip log,
// recognised by its content. FMT is one of
//   wav, flac   audio through our YM3812 model (resampled with libsoxr)
//   vgm, dro    the register stream as a VGM 1.51 or DRO 2.0 file
//   log         the native chip log, "<sample> <reg> <value>" at 49716 Hz
//   regs        the register log, "<tick> <reg> <value>" (modules only)
// and is taken from OUT's extension when not given. With several inputs, OUT
// is a folder: each input goes to OUT/NAME.EXT, rendered in parallel.
//
// A module plays for one loop of its song unless --loops, --ticks or
// --seconds say otherwise. Every output file is written beside its target
// under a temporary name and renamed when complete; a failed or interrupted
// render leaves none. Exit status: 0 when every render succeeded, 1 when one
// failed, 2 for a bad command line, 130 when interrupted.
#include <CLI/CLI.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/render_job.h"
#include "output/atomic_file.h"

using namespace velda::host;

namespace {

// Set by SIGINT or SIGTERM: the renders stop and remove their files. A
// second signal ends the program at once.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_signal(int signal) {
  interrupted.store(true);
  std::signal(signal, SIG_DFL);
}

bool parse_keys(const std::string& list, std::vector<KeyAction>& keys, std::string& error) {
  size_t start = 0;
  while (!list.empty() && start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    size_t colon = item.find(':');
    KeyAction k{};
    bool ok = colon != std::string::npos && colon > 0 && colon <= 9 &&
              item.find_first_not_of("0123456789") == colon &&
              parse_action(item.substr(colon + 1), k.action);
    if (ok) {
      unsigned long long t = std::stoull(item.substr(0, colon));
      ok = t <= 0xFFFFFFFFull;
      k.tick = static_cast<uint32_t>(t);
    }
    if (!ok) {
      error = "bad key action \"" + item +
              "\" (expected TICK:ACTION, ACTION one of plus, minus, left, right, esc)";
      return false;
    }
    keys.push_back(k);
    start = end + 1;
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const KeyAction& a, const KeyAction& b) { return a.tick < b.tick; });
  return true;
}

std::string base_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
  return name;
}

// Progress on standard error, when it is a terminal and not silenced.
class Progress {
 public:
  Progress(bool enabled, size_t jobs) : enabled_(enabled), jobs_(jobs) {}
  void update(double fraction) {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    int width = 40;
    double done = (static_cast<double>(finished_) + fraction) / static_cast<double>(jobs_);
    if (jobs_ > 1) done = static_cast<double>(finished_) / static_cast<double>(jobs_);
    int filled = static_cast<int>(done * width + 0.5);
    if (filled == last_) return;
    last_ = filled;
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################",
                 width - filled, "", static_cast<int>(done * 100 + 0.5));
    std::fflush(stderr);
  }
  void job_done() {
    if (!enabled_) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++finished_;
      last_ = -1;
    }
    update(0);
  }
  bool active() const { return enabled_; }
  void end() {
    if (enabled_) std::fprintf(stderr, "\n");
  }

 private:
  bool enabled_;
  size_t jobs_;
  size_t finished_ = 0;
  int last_ = -1;
  std::mutex mutex_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"velda-render: play OPL2 modules and chip logs offline and write what they make"};
  std::vector<std::string> inputs;
  std::string output;
  std::string format;
  std::string rate_text = "48000";
  RenderOptions options;
  std::string keys_text;
  double seconds = 0;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  bool quiet = false;
  bool float_samples = false;
  int volume = 64;

  app.add_option("INPUT", inputs, "modules, VGM/VGZ, DRO or native chip logs")->required();
  app.add_option("-o,--output", output,
                 "output file (- for standard output, text formats only), or a folder ending in / "
                 "for several inputs");
  app.add_option("--format", format, "wav, flac, vgm, dro, log or regs (default: from the output's extension)")
      ->check(CLI::IsMember({"wav", "flac", "vgm", "dro", "log", "regs"}));
  app.add_option("--ticks", options.ticks, "length in player ticks (modules)");
  app.add_option("--seconds", seconds, "length in seconds (overrides --loops)")->check(CLI::PositiveNumber);
  app.add_option("--loops", options.loops, "times the song is played (default 1)")->check(CLI::Range(1u, 1000u));
  app.add_option("--keys", keys_text, "front-end actions TICK:ACTION,... (plus, minus, left, right, esc)");
  app.add_option("--rate", rate_text, "output sample rate in Hz, or native for the chip's own 49716 Hz");
  app.add_option("--channels", options.channels, "1 or 2 (the same signal on both)")->check(CLI::IsMember({1, 2}));
  app.add_option("--volume", volume, "master volume 0..64, set before the first tick")->check(CLI::Range(0, 64));
  app.add_flag("--float", float_samples, "32-bit float samples instead of 16-bit");
  app.add_option("-j,--jobs", jobs, "renders run at once (default: all cores)")->check(CLI::Range(1u, 1024u));
  app.add_flag("-q,--quiet", quiet, "no progress bar");
  app.set_version_flag("--version", "velda-render 1.1");
  CLI11_PARSE(app, argc, argv);

  auto fail = [](const std::string& message) {
    std::fprintf(stderr, "velda-render: %s\n", message.c_str());
    return 2;
  };

  if (rate_text == "native") {
    options.native_rate = true;
  } else {
    char* end = nullptr;
    errno = 0;
    long rate = std::strtol(rate_text.c_str(), &end, 10);
    if (errno || end == rate_text.c_str() || *end || rate < 1000 || rate > 768000)
      return fail("bad --rate \"" + rate_text + "\" (a rate in Hz from 1000 to 768000, or native)");
    options.rate = static_cast<int>(rate);
  }
  options.volume = static_cast<uint8_t>(volume);
  options.volume_given = app.count("--volume") > 0;
  options.float_samples = float_samples;
  if (seconds > 0) {
    if (seconds > 24 * 3600) return fail("--seconds is limited to 24 hours");
    options.seconds = seconds;
  }
  std::string error;
  if (!parse_keys(keys_text, options.keys, error)) return fail(error);

  struct stat st;
  if (!output.empty() && output.back() != '/' && ::stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    output += '/';
  bool to_folder = inputs.size() > 1 || (!output.empty() && output.back() == '/');
  if (to_folder && (output.empty() || output.back() != '/'))
    return fail("several inputs need -o FOLDER/ (a folder, or a name ending in /)");
  if (to_folder && (::stat(output.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    std::fprintf(stderr, "velda-render: cannot write to '%s': no such folder\n", output.c_str());
    return 1;
  }
  if (format.empty()) {
    if (to_folder || output.empty() || output == "-")
      format = (output.empty() || output == "-") && !to_folder ? "regs" : "wav";
    else if (!format_from_extension(output, format))
      return fail("cannot tell the format from \"" + output + "\": give --format");
  }
  if (!to_folder && (output.empty() || output == "-") && format != "regs" && format != "log")
    return fail("the " + format + " format needs an output file (-o FILE)");
  options.format = format;

  std::vector<RenderJob> work;
  for (const std::string& in : inputs) {
    RenderJob job;
    job.input = in;
    job.output = to_folder ? output + base_name(in) + "." + extension_of(format) : output;
    if (job.output.empty()) job.output = "-";
    work.push_back(job);
  }

  // No two renders may write the same file, and none may write over any
  // input (its own or another's). Each path is looked at once, so that a
  // batch of thousands of files starts at once.
  std::set<std::pair<dev_t, ino_t>> input_files;
  for (const RenderJob& job : work) {
    struct stat st;
    if (::stat(job.input.c_str(), &st) == 0) input_files.insert({st.st_dev, st.st_ino});
  }
  std::map<std::string, size_t> writer;
  for (size_t i = 0; i < work.size(); ++i) {
    if (work[i].output == "-") continue;
    auto seen = writer.emplace(work[i].output, i);
    if (!seen.second)
      return fail("\"" + work[seen.first->second].input + "\" and \"" + work[i].input +
                  "\" would both be written to \"" + work[i].output + "\"");
    struct stat st;
    if (::stat(work[i].output.c_str(), &st) == 0 && input_files.count({st.st_dev, st.st_ino}))
      return fail("refusing to overwrite the input file '" + work[i].output + "'");
  }

  Progress progress(!quiet && isatty(STDERR_FILENO) && (to_folder || (output != "-" && !output.empty())),
                    work.size());
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  std::mutex report;
  options.cancel = &interrupted;
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  auto worker = [&] {
    for (size_t i = next++; i < work.size() && !interrupted; i = next++) {
      std::string message;
      bool ok = run_render_job(work[i], options, message,
                               [&](double f) { if (work.size() == 1) progress.update(f); });
      progress.job_done();
      if (!ok) {
        ++failures;
        std::lock_guard<std::mutex> lock(report);
        std::fprintf(stderr, "%svelda-render: %s\n", progress.active() ? "\n" : "", message.c_str());
      }
    }
  };
  unsigned threads = std::min<unsigned>(jobs, static_cast<unsigned>(work.size()));
  if (threads <= 1) {
    worker();
  } else {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
  }
  progress.end();
  if (interrupted) return 130;
  return failures ? 1 : 0;
}

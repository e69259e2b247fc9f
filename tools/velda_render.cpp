// velda-render: plays modules and chip logs offline and writes what they make.
// The command line is handled here; what a render is (its length, loop,
// fade, tags, the reasons an input is refused) lives in host/ and output/.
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
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/files.h"
#include "host/render_job.h"
#include "host/render_plan.h"
#include "output/atomic_file.h"
#include "output/encoder.h"
#include "tools/module_info.h"

using namespace velda::host;

namespace {

// Takes one command line from text to finished renders. parse turns the arguments into a Command,
// and main then settles the destination and format, reads the inputs and checks the whole batch
// before any render starts. Workers then draw jobs from a shared counter, pass each to
// run_render_job and report under a lock. A bad command line travels as a thrown UsageError and
// ends with status 2, while a failed file is counted and the rest go on. The signal flag is shared
// with the renders through the options, so an interrupt reaches those already running.
constexpr int kUsage = 2;
constexpr int kFailed = 1;

const char* const kDescription =
    "velda-render: play OPL2 modules and chip logs offline and write what they make.\n"
    "\n"
    "INPUT is a module, a VGM/VGZ file, a DRO file or a native chip log, told by its content;\n"
    "- reads standard input. The output format comes from --format or from OUT's extension\n"
    "(any case): wav, flac, ogg (Vorbis), opus, mp3 are audio through our YM3812 model; vgm\n"
    "and dro are the register stream; log is the native chip log; regs is the register log\n"
    "(modules only). -o - writes to standard output; with no -o the register log goes there.\n"
    "With several inputs, or OUT ending in /, OUT is a folder (made when missing) and each\n"
    "input goes to OUT/NAME.EXT, rendered in parallel.\n"
    "\n"
    "Length: one loop of the song, --loops N more; --seconds S or --ticks N instead (not\n"
    "both; a chip log takes --seconds only). --fade S then plays on and fades out over S\n"
    "seconds. A render of whole loops without a fade carries its loop point: a WAV smpl\n"
    "chunk, LOOPSTART/LOOPLENGTH Vorbis comments in FLAC, Ogg and Opus (MP3, VGM's own loop\n"
    "aside, and DRO and the logs carry none). Tags: title, comment, encoder.\n"
    "\n"
    "Refused (status 2): --ticks with --seconds, --loops with either; --fade, --gain,\n"
    "--rate, --channels, --float, --quality, --live-resampler with a non-audio format;\n"
    "--live-resampler with --rate native; --quality with wav or flac; --float except with\n"
    "wav; --volume, --keys, --ticks and regs with a chip log; --loops and --fade with a\n"
    "chip log that has no loop (DRO, native logs, VGM without one); a rate other than\n"
    "48000 for opus, or one MP3 does not have.\n"
    "\n"
    "Files are written whole or not at all; an existing file is replaced only with --force.\n"
    "Exit status: 0 all rendered, 1 a render failed, 2 a bad command line, 130 interrupted.\n";

// Set by SIGINT or SIGTERM: the renders stop and remove their files. A
// second signal ends the program at once.
std::atomic<bool> interrupted{false};
// A signal handler may touch an atomic only if it is lock-free; otherwise the signal could arrive
// while the interrupted thread holds the atomic's hidden lock.
static_assert(std::atomic<bool>::is_always_lock_free);

// The flag is stored first, then the default action is put back for this one signal. SIGINT
// followed by SIGTERM therefore still counts as a first signal for each.
extern "C" void on_signal(int signal) {
  interrupted.store(true);
  std::signal(signal, SIG_DFL);
}

// Not derived from std::exception, so a handler for library errors does not catch it by accident.
// Both try blocks in main turn it into status 2.
struct UsageError {
  std::string message;
};

[[noreturn]] void usage(const std::string& message) { throw UsageError{message}; }

// Numbers in plain words: "--seconds wants a positive number of seconds, got 'abc'".
double parse_real(const std::string& option, const std::string& text, double min, double max, bool min_open,
                  const std::string& wants) {
  // strtod reports overflow through errno but does not clear it on success, so it is zeroed first
  // or an older error would refuse a good number.
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  // The test on end refuses trailing text such as "10s", and isfinite refuses "inf" and "nan",
  // which strtod accepts. min_open shuts out the lower bound itself: --seconds 0 is refused, while
  // --fade 0 is allowed.
  bool ok = !text.empty() && end && *end == 0 && errno != ERANGE && std::isfinite(v) && v <= max &&
            (min_open ? v > min : v >= min);
  if (!ok) usage(option + " wants " + wants + ", got '" + text + "'");
  return v;
}

uint64_t parse_whole(const std::string& option, const std::string& text, uint64_t min, uint64_t max,
                     const std::string& wants) {
  // Nineteen digits give at most 9999999999999999999, which is below 2^64, so stoull cannot throw.
  // Allowing digits alone also refuses "-1", which stoull would wrap to a huge value.
  bool ok = !text.empty() && text.size() <= 19 && text.find_first_not_of("0123456789") == std::string::npos;
  uint64_t v = ok ? std::stoull(text) : 0;
  if (!ok || v < min || v > max) usage(option + " wants " + wants + ", got '" + text + "'");
  return v;
}

void parse_keys(const std::string& list, std::vector<KeyAction>& keys) {
  size_t start = 0;
  // The comparison is <= so that a trailing comma is noticed: "5:plus," has 7 characters, start
  // becomes 7, and the empty item found there is refused. After the last real item start is size +
  // 1 and the loop ends. An empty list adds no keys.
  while (!list.empty() && start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    size_t colon = item.find(':');
    KeyAction k{};
    // The first non-digit must be the colon itself, so "12:plus" passes with colon at 2 and
    // "1x:plus" does not. At most nine digits are taken, which keeps the tick within 32 bits and
    // stoull from throwing.
    bool ok = colon != std::string::npos && colon > 0 && colon <= 9 &&
              item.find_first_not_of("0123456789") == colon && parse_action(item.substr(colon + 1), k.action);
    if (ok) {
      unsigned long long t = std::stoull(item.substr(0, colon));
      ok = t <= 0xFFFFFFFFull;
      k.tick = static_cast<uint32_t>(t);
    }
    if (!ok)
      usage("bad key action \"" + item + "\" (expected TICK:ACTION, ACTION one of plus, minus, left, right, esc)");
    keys.push_back(k);
    start = end + 1;
  }
  // The list may be given in any order. A stable sort keeps actions on the same tick in the order
  // they were typed.
  std::stable_sort(keys.begin(), keys.end(), [](const KeyAction& a, const KeyAction& b) { return a.tick < b.tick; });
}

// Works on the text alone: "song.wav" gives ".", "/song.wav" gives "/" and "out/a.wav" gives
// "out", so the result can be used as a path in each case.
std::string folder_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Progress on standard error, when it is a terminal and not silenced.
class Progress {
 public:
  Progress(bool enabled, size_t jobs) : enabled_(enabled), jobs_(jobs) {}
  void update(double fraction) {
    if (!enabled_) return;
    // Workers finish on different threads, so the counters and the drawing share one lock.
    std::lock_guard<std::mutex> lock(mutex_);
    int width = 40;
    double done = (static_cast<double>(finished_) + fraction) / static_cast<double>(jobs_);
    // With several jobs the bar counts finished files and ignores the fraction, since a fraction
    // of one render says little about the batch. With a single job the fraction moves it.
    if (jobs_ > 1) done = static_cast<double>(finished_) / static_cast<double>(jobs_);
    // Rounded to the nearest cell: 3 of 8 jobs is 0.375, which fills 15 of the 40 cells and reads
    // 38%.
    int filled = static_cast<int>(done * width + 0.5);
    // Redraws only when the number of filled cells changes, so frequent calls cost little output.
    // The percentage therefore moves in steps of about 2.5.
    if (filled == last_) return;
    last_ = filled;
    // The carriage return draws over the previous bar. The first precision cuts the row of marks
    // to the filled part and the padded empty string blanks the rest, so the line keeps its width.
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%", filled, "########################################", width - filled,
                 "", static_cast<int>(done * 100 + 0.5));
    std::fflush(stderr);
  }
  void job_done() {
    if (!enabled_) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++finished_;
      // No real cell count is -1, so the next update draws even if the bar has not grown. The
      // inner scope ends before that call because update takes the same mutex, which cannot be
      // locked twice by one thread.
      last_ = -1;
    }
    update(0);
  }
  bool active() const { return enabled_; }
  // Takes no lock, so it must be called after the workers have finished.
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

std::string seconds_text(uint64_t samples, int rate) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f s", double(samples) / double(rate));
  return buf;
}

// The one-line summary of -v.
std::string summary(const RenderJob& job, const RenderOptions& o, const RenderReport& r) {
  std::string line = job.input + " -> " + (job.output == "-" ? std::string("standard output") : job.output);
  // Register streams and logs end the line here, as the lengths, loop and peak below are reported
  // for audio.
  if (!is_audio_format(o.format)) return line + " (" + o.format + ")";
  char buf[160];
  line += ": " + seconds_text(r.frames, r.rate) + " (" + std::to_string(r.frames) + " samples at " +
          std::to_string(r.rate) + " Hz)";
  if (r.has_loop)
    line += ", loop " + std::to_string(r.loop_start) + "+" + std::to_string(r.loop_length) + " (from " +
            seconds_text(r.loop_start, r.rate) + ")";
  else
    line += ", no loop";
  // A peak of 1.0 reads 0.0 dBFS and 0.5 reads -6.0. Silence has no logarithm and is given as
  // minus infinity.
  std::snprintf(buf, sizeof buf, ", peak %.1f dBFS", r.peak > 0 ? 20 * std::log10(r.peak) : -INFINITY);
  line += buf;
  line += ", " + std::to_string(r.clipped) + " clipped";
  return line;
}

// An empty output means that -o was not given, which main treats differently from "-". The value
// of jobs here is a placeholder that parse replaces with the usable cores or --jobs.
struct Command {
  std::vector<std::string> inputs;
  std::string output;
  RenderOptions options;
  unsigned jobs = 1;
  bool quiet = false, verbose = false, force = false;
};

// Parses and checks the command line; throws UsageError.
Command parse(CLI::App& app, int argc, char** argv) {
  Command c;
  // Numeric options are taken as text, so that parse_real and parse_whole apply the ranges and
  // word the errors. rate starts with its default and goes through the same check as a typed one.
  std::string format, rate = "48000", channels, ticks, seconds, loops, fade, gain, volume, quality, keys, jobs;
  app.add_option("INPUT", c.inputs, "modules, VGM/VGZ, DRO or native chip logs; - for standard input")->required()->type_name("FILE");
  app.add_option("-o,--output", c.output,
                 "output file, - for standard output, or a folder ending in / (several inputs)")
      ->type_name("OUT");
  app.add_option("--format", format, "wav, flac, ogg, opus, mp3, vgm, dro, log or regs (default: OUT's extension)")
      ->type_name("FORMAT");
  app.add_option("--loops", loops, "times the song is played (1..1000, default 1)")->type_name("N");
  app.add_option("--seconds", seconds, "length in seconds instead (up to 24 hours)")->type_name("S");
  app.add_option("--ticks", ticks, "modules: length in player ticks instead")->type_name("N");
  app.add_option("--fade", fade, "audio: then play on and fade out over this many seconds (default 0)")->type_name("S");
  app.add_option("--gain", gain, "audio: scale the chip's output by DB decibels (-60..+30), clipping counted")
      ->type_name("DB");
  app.add_option("--quality", quality, "ogg, opus, mp3: 0 (smallest) .. 1 (best), default 0.5")->type_name("Q");
  app.add_option("--rate", rate, "audio: sample rate in Hz (1000..768000), or native for the chip's 49716 Hz")
      ->type_name("HZ");
  app.add_option("--channels", channels, "audio: 1, or 2 (default: the chip's mono signal on both)")->type_name("1|2");
  app.add_flag("--float", c.options.float_samples, "wav: 32-bit float samples instead of 16-bit");
  app.add_flag("--live-resampler", c.options.live_resampler,
               "audio: resample as velda and velda-play do, for the samples they play");
  app.add_option("--volume", volume,
                 "modules: the player's master volume 0..64 before the first tick (0 is not silence: see README)")
      ->type_name("V");
  app.add_option("--keys", keys, "modules: front-end actions TICK:ACTION,... (plus, minus, left, right, esc)")
      ->type_name("LIST");
  app.add_option("-j,--jobs", jobs, "renders run at once (default: the cores it may run on)")->type_name("N");
  app.add_flag("-f,--force", c.force, "replace existing output files");
  app.add_flag("-q,--quiet", c.quiet, "no progress bar and no warnings");
  app.add_flag("-v,--verbose", c.verbose, "a one-line summary per file: length, loop, peak, clipped samples");
  app.set_version_flag("--version", std::string("velda-render ") + velda_version());
  // The strings bound above are filled here, so every check on them has to come after this call.
  // Help and version requests leave it as exceptions too.
  app.parse(argc, argv);

  RenderOptions& o = c.options;
  // Asks whether the option appeared, not what it holds: rate reads "48000" whether it was typed
  // or not, and main needs to tell these apart.
  auto given = [&](const char* name) { return app.count(name) > 0; };
  if (!format.empty() && !format_from_name(format, o.format))
    usage("unknown --format '" + format + "' (formats: " + format_list() + ")");
  // Conflicts are checked before the values are parsed, so a clash between two length options is
  // reported ahead of a bad number in either.
  if (given("--ticks") && given("--seconds")) usage("give --ticks or --seconds, not both");
  if (given("--loops") && (given("--ticks") || given("--seconds")))
    usage("--loops does not apply with --" + std::string(given("--ticks") ? "ticks" : "seconds"));
  if (given("--loops")) o.loops = uint32_t(parse_whole("--loops", loops, 1, 1000, "a whole number from 1 to 1000"));
  if (given("--ticks"))
    o.ticks = uint32_t(parse_whole("--ticks", ticks, 1, 0xFFFFFFFFu, "a whole number of ticks from 1 to 4294967295"));
  if (given("--seconds"))
    o.seconds = parse_real("--seconds", seconds, 0, 24 * 3600, true, "a positive number of seconds up to 86400");
  if (given("--fade"))
    o.fade = parse_real("--fade", fade, 0, 3600, false, "a number of seconds from 0 to 3600");
  if (given("--gain")) o.gain_db = parse_real("--gain", gain, -60, 30, false, "decibels from -60 to 30");
  if (given("--quality")) o.quality = parse_real("--quality", quality, 0, 1, false, "a number from 0 to 1");
  if (given("--channels")) o.channels = int(parse_whole("--channels", channels, 1, 2, "1 or 2"));
  if (given("--volume")) {
    o.volume = uint8_t(parse_whole("--volume", volume, 0, 64, "a whole number from 0 to 64"));
    o.volume_given = true;
  }
  if (rate == "native") {
    o.native_rate = true;
  } else {
    o.rate = int(parse_whole("--rate", rate, 1000, 768000, "a rate in Hz from 1000 to 768000, or native"));
  }
  // Set first as the default, then overwritten when --jobs is given. main later lowers it to the
  // number of inputs.
  c.jobs = usable_cores();
  if (given("--jobs")) c.jobs = unsigned(parse_whole("--jobs", jobs, 1, 1024, "a whole number from 1 to 1024"));
  parse_keys(keys, o.keys);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{kDescription, "velda-render"};
  Command c;
  // Prints the message and hands the status back, so that a caller can report and leave in one
  // return statement.
  auto fail = [](const std::string& message, int status) {
    std::fprintf(stderr, "velda-render: %s\n", message.c_str());
    return status;
  };
  try {
    // Help and version are subclasses of ParseError, so their handlers must stand before the
    // general one; otherwise --help would be printed as an error with status 2.
    c = parse(app, argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "velda-render: %s\nRun velda-render --help for the options.\n", e.what());
    return kUsage;
  } catch (const UsageError& e) {
    return fail(e.message, kUsage);
  }
  RenderOptions& o = c.options;
  std::string& output = c.output;
  const bool format_given = app.count("--format") > 0;

  try {
    struct stat st;
    // An existing folder named without its slash is given one, so that from here on the trailing
    // slash alone marks a folder and names can be appended to it directly.
    if (!output.empty() && output != "-" && output.back() != '/' && ::stat(output.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode))
      output += '/';
    bool to_folder = c.inputs.size() > 1 || (!output.empty() && output.back() == '/');
    // Several inputs with -o out are refused when out is not an existing folder, rather than
    // guessing that one was meant.
    if (to_folder && (output.empty() || output.back() != '/'))
      usage("several inputs need -o FOLDER/ (a folder, or a name ending in /)");
    // One input with no -o counts as standard output too. The empty string is kept apart from "-"
    // because the two checks below treat them differently.
    bool to_stdout = !to_folder && (output.empty() || output == "-");
    if (!format_given) {
      if (to_stdout)
        o.format = "regs";
      else if (to_folder)
        o.format = "wav";
      else if (!format_from_extension(output, o.format))
        usage("cannot tell the format from '" + output + "' (formats: " + format_list() + "); give --format");
    }
    // With no -o a terminal is refused whatever the format, so a bare command does not flood the
    // screen. An explicit -o - lets regs and log through, being text.
    if (to_stdout && isatty(STDOUT_FILENO) && (output.empty() || !(o.format == "regs" || o.format == "log")))
      usage(output.empty() ? "standard output is a terminal: give -o FILE (song.wav, song.flac, ...), or -o - to "
                             "print the register log here"
                           : "standard output is a terminal: the " + o.format +
                                 " format is binary; give -o FILE or send it to a pipe");
    // Reached without -o when standard output is a pipe or file. The register log may go there
    // unasked; another format has to be sent with -o -.
    if (output.empty() && o.format != "regs")
      usage("the " + o.format + " format needs -o FILE (or -o - for standard output)");

    // Options that do not apply.
    bool audio = is_audio_format(o.format);
    auto count = [&](const char* name) { return app.count(name) > 0; };
    // Presence is tested, not value, so even --gain 0 is refused with vgm.
    if (!audio)
      for (const char* opt : {"--fade", "--gain", "--rate", "--channels", "--float", "--quality", "--live-resampler"})
        if (count(opt)) usage(std::string(opt) + " applies to audio formats only, not " + o.format);
    if (count("--quality") && (o.format == "wav" || o.format == "flac"))
      usage("--quality applies to ogg, opus and mp3 only, not " + o.format);
    if (audio && o.native_rate && count("--live-resampler"))
      usage("--live-resampler does not apply with --rate native: nothing is resampled");
    // The encoder's own limits are asked for now, before any input is read, so an impossible rate
    // or sample format is one usage error instead of a failure per file. An empty answer means
    // that the options fit.
    if (audio) {
      velda::output::EncoderOptions eo;
      velda::output::audio_format_from_name(o.format, eo.format);
      eo.rate = file_rate(o.native_rate ? kNativeRate : o.rate);
      eo.channels = o.channels;
      eo.float_samples = o.float_samples;
      std::string why = velda::output::check_encoder_options(eo);
      if (!why.empty()) usage(why + (eo.format == velda::output::AudioFormat::Wav ? "" : " (--rate, --float)"));
    }

    // Read every input first: its kind decides what applies to it.
    std::vector<RenderJob> work;
    // Indexed like work. A file that cannot be read does not stop the batch: its reason waits here
    // until a worker takes that job and counts it as failed.
    std::vector<std::string> read_errors(c.inputs.size());
    bool stdin_taken = false;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      RenderJob job;
      job.input = c.inputs[i];
      std::string error;
      if (job.input == "-") {
        // The stream is consumed by the first read, so a second "-" would have nothing left to
        // render.
        if (stdin_taken) usage("standard input (-) can be given once only");
        stdin_taken = true;
        if (!read_standard_input(job.bytes, error)) read_errors[i] = error;
      } else if (!read_file(job.input, job.bytes, error)) {
        read_errors[i] = error;
      }
      std::string name = job.input == "-" ? std::string("stdin") : base_name(job.input);
      job.output = to_folder ? output + name + "." + extension_of(o.format) : to_stdout ? "-" : output;
      if (read_errors[i].empty()) {
        std::string reason;
        velda::output::Format kind = recognise_input(job.bytes, reason);
        // Modules accept these options, and an unrecognised input skips the checks because its
        // kind is not known. What remains is a chip log.
        if (kind != velda::output::Format::Module && kind != velda::output::Format::Unknown) {
          const std::string in = job.input;
          if (o.volume_given) usage(in + ": --volume applies to modules only, not a chip log");
          if (!o.keys.empty()) usage(in + ": --keys applies to modules only, not a chip log");
          if (o.ticks) usage(in + ": --ticks applies to modules only; give --seconds for a chip log");
          if (o.format == "regs") usage(in + ": the regs format needs a module, not a chip log");
          // --loops 1 and --fade 0 equal the defaults and ask for nothing, so they pass on a log
          // without a loop. Only beyond them is the log parsed here to look for its loop point.
          if (o.loops > 1 || o.fade > 0) {
            bool loop = false;
            try {
              loop = velda::output::read_chip_log(job.bytes).has_loop;
            } catch (const velda::output::Error&) {
              loop = true;  // unreadable: the render says why
            }
            if (!loop)
              usage(in + ": --" + (o.loops > 1 ? "loops" : "fade") + " needs a loop point, and this " +
                    velda::output::format_name(kind) + " has none");
          }
        }
      }
      // The bytes move with the job, so each input is read once and later steps use work, which
      // has the same order as the command line.
      work.push_back(std::move(job));
    }

    // No two renders may write the same file, and none may write over any
    // input (its own or another's). Each path is looked at once, so that a
    // batch of thousands of files starts at once.
    std::set<std::pair<dev_t, ino_t>> input_files;
    // Files are known by device and inode rather than by name, so another spelling, a symbolic
    // link or a hard link to an input is still recognised.
    for (const RenderJob& job : work)
      if (job.input != "-" && ::stat(job.input.c_str(), &st) == 0) input_files.insert({st.st_dev, st.st_ino});
    std::map<std::string, size_t> writer;
    for (size_t i = 0; i < work.size(); ++i) {
      if (work[i].output == "-") continue;
      // emplace leaves an earlier entry in place, and its index then names the first input in the
      // message.
      auto seen = writer.emplace(work[i].output, i);
      if (!seen.second)
        usage("'" + work[seen.first->second].input + "' and '" + work[i].input + "' would both be written to '" +
              work[i].output + "'");
      // An output that does not exist yet cannot be an input, so a failed stat passes. This stands
      // outside the --force test below: force does not permit writing over an input.
      if (::stat(work[i].output.c_str(), &st) == 0 && input_files.count({st.st_dev, st.st_ino}))
        return fail("refusing to overwrite the input file '" + work[i].output + "'", kFailed);
    }
    // Existing files are replaced only when asked to (devices and FIFOs are
    // written to, not replaced).
    if (!c.force)
      for (const RenderJob& job : work)
        if (job.output != "-" && ::stat(job.output.c_str(), &st) == 0 && S_ISREG(st.st_mode))
          return fail("'" + job.output + "' exists; give --force (-f) to replace it", kFailed);

    // The output folder: made when named with a trailing / and missing.
    if (to_folder) {
      // Made only after the refusals above, so a rejected command leaves no new folder behind. The
      // error code form reports failure without throwing, and stat then confirms that the path is
      // a folder.
      std::error_code ec;
      std::filesystem::create_directories(output, ec);
      if (ec || ::stat(output.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail("cannot make the folder '" + output + "': " + (ec ? ec.message() : "not a folder"), kFailed);
    }
    // A set, so a folder shared by thousands of outputs is cleaned once. It happens before any
    // worker starts to write there.
    std::set<std::string> folders;
    for (const RenderJob& job : work)
      if (job.output != "-") folders.insert(folder_of(job.output));
    for (const std::string& f : folders) velda::output::remove_stale_temporaries(f);

    // What velda-info would warn of, before the render.
    if (!c.quiet)
      for (size_t i = 0; i < work.size(); ++i)
        if (read_errors[i].empty() && velda::output::detect_format(work[i].bytes) == velda::output::Format::Module) {
          velda::tools::ModuleInfo info = velda::tools::examine_module(work[i].input, work[i].bytes);
          for (const std::string& w : info.warnings)
            std::fprintf(stderr, "velda-render: %s: warning: %s\n", work[i].input.c_str(), w.c_str());
        }

    Progress progress(!c.quiet && isatty(STDERR_FILENO) && !to_stdout, work.size());
    // Each fetch and increment gives an index to exactly one worker, so jobs need no other lock. A
    // slow file holds up its own worker while the others carry on.
    std::atomic<size_t> next{0};
    std::atomic<int> failures{0};
    std::mutex report;
    o.cancel = &interrupted;
    // Installed once the options point at the flag and the inputs are read. Until here a signal
    // has its default effect, and no output has been started that would need removing.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    auto worker = [&] {
      // After an interrupt a worker may still take an index, but it leaves the loop without
      // starting that job.
      for (size_t i = next++; i < work.size() && !interrupted; i = next++) {
        std::string message = read_errors[i];
        RenderReport r;
        // message already holds any read error, and the short circuit then skips the render, so
        // both kinds of failure are reported by the same code below.
        bool ok = message.empty() &&
                  run_render_job(work[i], o, message, [&](double f) { if (work.size() == 1) progress.update(f); }, &r);
        progress.job_done();
        // Held for the rest of the pass, so the lines about one file stay together when several
        // workers finish at once.
        std::lock_guard<std::mutex> lock(report);
        // The bar leaves the cursor on its own line, so a message starts with a newline while the
        // bar is shown.
        const char* lead = progress.active() ? "\n" : "";
        if (!ok) {
          ++failures;
          std::fprintf(stderr, "%svelda-render: %s\n", lead, message.c_str());
          continue;
        }
        if (!c.quiet) {
          for (const std::string& w : r.warnings)
            std::fprintf(stderr, "%svelda-render: %s: warning: %s\n", lead, work[i].input.c_str(), w.c_str());
          // Clipping is a warning: the file stays and the job still counts as rendered. --quiet
          // hides this message but not the failures above.
          if (r.clipped)
            std::fprintf(stderr, "%svelda-render: %s: %llu samples clipped; a lower --gain avoids it\n", lead,
                         work[i].output.c_str(), static_cast<unsigned long long>(r.clipped));
        }
        if (c.verbose) std::fprintf(stderr, "%svelda-render: %s\n", lead, summary(work[i], o, r).c_str());
      }
    };
    // More workers than files would find nothing to do. At least one input is required, so the
    // result is at least 1.
    unsigned threads = std::min<unsigned>(c.jobs, static_cast<unsigned>(work.size()));
    // One render at a time: its stages share the cores, from two on (the
    // song and the chip on one, the resampler and the encoder mostly on the
    // other). A batch on several workers fills them with whole renders
    // instead.
    o.concurrent_stages = threads <= 1 && usable_cores() >= 2;
    // A single worker runs on the main thread and no pool is made.
    if (threads <= 1) {
      worker();
    } else {
      std::vector<std::thread> pool;
      for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
      // The workers refer to local variables of this block, so they must be joined before it is
      // left and before failures is read.
      for (auto& t : pool) t.join();
    }
    progress.end();
    // An interrupt takes precedence over failures, since cancelled renders may have been counted
    // among them. SIGTERM gives the same 130 as SIGINT.
    if (interrupted) return 130;
    return failures ? kFailed : 0;
  } catch (const UsageError& e) {
    return fail(e.message, kUsage);
  }
}

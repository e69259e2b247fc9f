// One offline render: an input (a module or a chip log) to one output file in
// one format. What velda-render runs, once per input.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/render_plan.h"
#include "host/session.h"

namespace velda::host {

struct KeyAction {
  uint32_t tick;  // applied after this tick, before the next
  Action action;
};

// --quality's default: see the README for how it was chosen.
constexpr double kDefaultQuality = 0.5;

struct RenderOptions {
  std::string format = "wav";  // wav, flac, ogg, opus, mp3 (audio); vgm, dro, log, regs
  uint32_t ticks = 0;          // modules: length in ticks (0: by loops)
  double seconds = 0;          // length in seconds (0: by ticks or loops); wins over ticks
  uint32_t loops = 1;          // times the song is played
  double fade = 0;             // audio: seconds of fade after that
  std::vector<KeyAction> keys;
  bool native_rate = false;    // the chip's own rate, unresampled
  int rate = 48000;
  int channels = 2;
  bool volume_given = false;   // player_set_volume(volume) before the first tick
  uint8_t volume = 64;
  bool float_samples = false;
  double gain_db = 0;          // audio: scales the chip's output
  double quality = kDefaultQuality;  // ogg, opus, mp3: 0..1
  // Audio: the live players' resampler, so the samples are those velda and
  // velda-play play (a render's own costs less and holds back more).
  bool live_resampler = false;
  // Audio: the resampler and the encoder each on a thread of their own, fed
  // while the song and the chip run on the caller's (the same samples, the
  // same file). For a render that has cores to itself; a batch that already
  // fills the cores does better without.
  bool concurrent_stages = false;
  // When set and it turns true, the render stops and leaves no output file.
  const std::atomic<bool>* cancel = nullptr;
};

struct RenderJob {
  std::string input;   // "-": standard input (then `bytes` holds it)
  std::string output;  // "-": standard output
  // The input's bytes when already read (standard input); otherwise read
  // from `input`.
  std::vector<uint8_t> bytes;
};

// What a finished render made, for velda-render -v.
struct RenderReport {
  uint64_t frames = 0;      // audio: output samples (frames) written
  int rate = 0;             // audio: the file's rate
  bool has_loop = false;    // the loop tags written
  uint64_t loop_start = 0;
  uint64_t loop_length = 0;
  double peak = 0;          // audio: largest magnitude, 1.0 full scale
  uint64_t clipped = 0;     // audio: samples beyond full scale after the gain
  std::vector<std::string> warnings;  // what the input holds that will not play as written
};

// The formats, and the extension each is written with.
bool is_audio_format(const std::string& format);
// The format an output path's extension names (.wav .flac .ogg .opus .mp3
// .vgm .dro .log .regs, any case).
bool format_from_extension(const std::string& path, std::string& format);
// The format a --format name stands for (any case); false for none.
bool format_from_name(const std::string& name, std::string& format);
// The file extension of a format.
std::string extension_of(const std::string& format);
// "wav, flac, ogg, opus, mp3, vgm, dro, log, regs"
std::string format_list();

// The cores this process may run on (its affinity, as taskset sets it),
// else the machine's.
unsigned usable_cores();

// Renders the job. On failure returns false with a message that names the file
// at fault; no partial output file is left behind. `progress` gets the
// fraction done, 0..1, now and then.
bool run_render_job(const RenderJob& job, const RenderOptions& options, std::string& message,
                    const std::function<void(double)>& progress, RenderReport* report = nullptr);

}  // namespace velda::host

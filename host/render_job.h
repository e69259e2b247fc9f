// One offline render: an input (a module or a chip log) to one output file in
// one format. What velda-render runs, once per input.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/session.h"

namespace velda::host {

struct KeyAction {
  uint32_t tick;  // applied after this tick, before the next
  Action action;
};

struct RenderOptions {
  std::string format = "wav";  // wav, flac, vgm, dro, log, regs
  uint32_t ticks = 0;          // modules: length in ticks (0: by loops)
  double seconds = 0;          // length in seconds (0: by ticks or loops)
  uint32_t loops = 1;          // times the song is played
  std::vector<KeyAction> keys;
  bool native_rate = false;    // the chip's own rate, unresampled
  int rate = 48000;
  int channels = 2;
  bool volume_given = false;   // player_set_volume(volume) before the first tick
  uint8_t volume = 64;
  bool float_samples = false;
  // When set and it turns true, the render stops and leaves no output file.
  const std::atomic<bool>* cancel = nullptr;
};

struct RenderJob {
  std::string input;
  std::string output;  // "-" for standard output (text formats)
};

// The format an output path's extension names (.wav .flac .vgm .dro .log .regs).
bool format_from_extension(const std::string& path, std::string& format);
// The file extension of a format.
std::string extension_of(const std::string& format);

// Renders the job. On failure returns false with a message that names the file
// at fault; no partial output file is left behind. `progress` gets the
// fraction done, 0..1, now and then.
bool run_render_job(const RenderJob& job, const RenderOptions& options, std::string& message,
                    const std::function<void(double)>& progress);

}  // namespace velda::host

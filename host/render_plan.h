// What an offline render is made of, apart from its command line: the input's
// kind (and why an input is refused), how long the render is and where its
// last loop starts, the fade after it, the gain and clipping on the way to
// the output's sample type, and the tags the file carries. velda-render,
// velda-info and the library share these, so that a length, a loop point and
// a fade are the same to the sample wherever they are computed. Nothing in
// here prints or exits; failures are velda::output::Error with a reason.
//
// Time. A module's tick k (k = 1, 2, ...) is due at PIT time
// first_tick_time + (k - 1) * divisor, where the first tick is due one
// divisor after player_start programmed the PIT. A render of N ticks lasts
// until tick N + 1 is due; that PIT time t is chip sample ceil(t / 24) (the
// first sample at or after it), and a chip sample count c is
// round(c * rate * 72 / 3579545) output samples at `rate` Hz (the chip's own
// samples unchanged at the native rate). A length in seconds S is round(S *
// rate) output samples. The loop of a render of whole loops starts where its
// last loop's first tick is due and runs to the file's end, so loop start +
// loop length = the file's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <memory>

#include "host/song.h"
#include "host/tags.h"
#include "output/chiplog.h"
#include "output/resampler.h"

namespace velda::host {

// ---------------------------------------------------------------- inputs

// Recognises an input by its content. Returns the format, or
// output::Format::Unknown with the reason in `reason` (for a register log:
// that it has no timing).
output::Format recognise_input(const std::vector<uint8_t>& bytes, std::string& reason);

// ---------------------------------------------------------------- length

// The output rate that stands for the chip's own rate, unresampled.
constexpr int kNativeRate = 0;
// The rate an output file records: `rate`, or 49716 for kNativeRate.
int file_rate(int rate);

// Chip samples as output samples at `rate` (kNativeRate: unchanged).
uint64_t chip_to_rate(uint64_t chip_samples, int rate);
// Output samples at `rate` as the chip samples that make them (rounded up).
uint64_t rate_to_chip(uint64_t samples, int rate);
// Seconds as output samples at `rate`, rounded to nearest.
uint64_t seconds_to_rate(double seconds, int rate);

// The chip sample at which `ticks` ticks of a song end: where tick ticks + 1
// is due.
uint64_t ticks_end_sample(const SongLength& song, uint64_t ticks);

struct LengthRequest {
  uint32_t loops = 1;   // times the song (or a chip log's loop) is played
  uint64_t ticks = 0;   // modules: this many ticks instead (0: by loops)
  double seconds = 0;   // this long instead (0: by ticks or loops)
  double fade = 0;      // seconds of fade after that
};

// A render's length, at the output rate.
struct RenderPlan {
  int rate = 48000;            // output rate, or kNativeRate
  uint64_t ticks = 0;          // modules: ticks played before the fade (0 for chip logs or by seconds)
  uint64_t body = 0;           // samples before the fade
  uint64_t total = 0;          // samples of the file: body + the fade
  uint64_t fade_length = 0;    // samples of the fade, from `body` on
  uint64_t chip_samples = 0;   // chip samples to generate for `total`
  bool has_loop = false;       // the file ends on the song's loop point
  uint64_t loop_start = 0;     // where the file's last loop starts
  uint64_t loop_length() const { return total - loop_start; }
};

// The plan for a module whose song length is `song` (found, unless the
// request gives ticks or seconds).
RenderPlan plan_module(const SongLength& song, const LengthRequest& request, int rate);
// The plan for a chip log of `total_samples` chip samples, with its loop
// start if it has one (further loops replay from there).
RenderPlan plan_chip_log(uint64_t total_samples, bool has_loop, uint64_t loop_sample,
                         const LengthRequest& request, int rate);

// ---------------------------------------------------------------- signal

// The fade: gain 1 before `start`, then falling linearly in amplitude to 0
// over `length` samples; 0 from start + length on.
class Fade {
 public:
  Fade() = default;
  Fade(uint64_t start, uint64_t length) : start_(start), length_(length) {}
  double gain(uint64_t sample) const {
    if (sample < start_ || length_ == 0) return sample < start_ ? 1.0 : 0.0;
    uint64_t in = sample - start_;
    return in >= length_ ? 0.0 : 1.0 - double(in) / double(length_);
  }
  bool active(uint64_t first, size_t count) const { return length_ > 0 && first + count > start_; }
  // Multiplies frames [first, first + count) by their gain.
  void apply(float* frames, size_t count, uint64_t first) const;

 private:
  uint64_t start_ = UINT64_MAX;
  uint64_t length_ = 0;
};

// Turns the chip's samples into the output's: resampled to the plan's rate
// (or unchanged at the native rate), scaled by the gain, faded, and cut to
// exactly plan.total samples (padded with silence should the resampler give
// fewer). Mono float, full scale 1.0 = int16 32768. Counts the samples
// beyond full scale and the peak. The resampler is a render's, or with
// Use::Live the live players' (the samples they play).
class OutputStage {
 public:
  OutputStage(const RenderPlan& plan, double gain_db, output::Resampler::Use use = output::Resampler::Use::Render);
  OutputStage(const OutputStage&) = delete;
  OutputStage& operator=(const OutputStage&) = delete;

  // Appends what `count` chip samples make to `out`.
  void push(const int16_t* chip, size_t count, std::vector<float>& out);
  // Appends the rest up to plan.total.
  void finish(std::vector<float>& out);
  // Ends the output at `total` samples instead (a render stopped early).
  void end_at(uint64_t total) {
    if (total < plan_.total) plan_.total = total;
  }

  uint64_t produced() const { return produced_; }
  uint64_t clipped() const { return clipped_; }  // samples beyond full scale after the gain
  double peak() const { return peak_; }         // largest magnitude, before clipping

 private:
  // Cuts, scales, fades and measures what was appended to `out` from `at` on.
  void take(std::vector<float>& out, size_t at);

  RenderPlan plan_;
  float gain_;
  Fade fade_;
  std::unique_ptr<output::Resampler> resampler_;
  uint64_t produced_ = 0;
  uint64_t clipped_ = 0;
  double peak_ = 0;
};

}  // namespace velda::host

/*
 * Works out in whole samples how long a render lasts, where its last loop starts and how its fade
 * falls, and tells which inputs can be rendered at all. Both plan functions fix the body in chip
 * samples and in output samples, then finish_plan adds the fade and settles the total. Loops are
 * added up in ticks or chip samples before converting to the output rate, so rounding does not
 * build up.
 */
#include "host/render_plan.h"

#include <algorithm>
#include <cmath>

#include "host/virtual_pc.h"

namespace velda::host {

namespace {

constexpr uint64_t kChipNum = output::kOplClocksPerSample;  // chip samples -> seconds: * 72 / 3579545
constexpr uint64_t kChipDen = output::kOplMasterClock;

// Rounds x * num / den to nearest, halves up, by doubling both sides and adding den. The 128-bit
// product cannot overflow where a 64-bit one could.
uint64_t muldiv_round(uint64_t x, uint64_t num, uint64_t den) {
  unsigned __int128 p = (unsigned __int128)x * num * 2 + den;
  return uint64_t(p / ((unsigned __int128)den * 2));
}

// Whether a text chip log is really a register log: its times are player
// ticks, so it opens with the load's writes all at time 0 and has no "end"
// line. A native log's writes take the bus a sample or more each.
bool is_register_log(const std::vector<uint8_t>& bytes) {
  std::string text(bytes.begin(), bytes.end());
  if (text.find("\nend") != std::string::npos || text.rfind("end", 0) == 0) return false;
  size_t at = 0, zeros = 0;
  while (zeros < 16 && at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) continue;
    size_t stop = line.find_first_of(" \t", first);
    if (line.substr(first, stop - first) != "0") return false;
    ++zeros;
  }
  // With fewer than 16 non-blank lines there is too little to tell, so a short log stays a native
  // log.
  return zeros >= 16;
}

}  // namespace

output::Format recognise_input(const std::vector<uint8_t>& bytes, std::string& reason) {
  output::Format f = output::detect_format(bytes);
  if (f == output::Format::NativeLog && is_register_log(bytes)) {
    reason = "a register log (--format regs) counts player ticks, not time: it cannot be played; "
             "render the module it came from";
    return output::Format::Unknown;
  }
  if (f == output::Format::Unknown) reason = "not a module, VGM, VGZ, DRO or chip log";
  return f;
}

int file_rate(int rate) { return rate == kNativeRate ? int(std::lround(output::kChipRate)) : rate; }

uint64_t chip_to_rate(uint64_t chip, int rate) {
  return rate == kNativeRate ? chip : muldiv_round(chip, uint64_t(rate) * kChipNum, kChipDen);
}

uint64_t rate_to_chip(uint64_t samples, int rate) {
  if (rate == kNativeRate) return samples;
  // Rounds up so the chip samples cover the output: 48000 samples at 48000 Hz take 49715.9, so
  // 49716.
  unsigned __int128 p = (unsigned __int128)samples * kChipDen;
  unsigned __int128 d = (unsigned __int128)rate * kChipNum;
  return uint64_t((p + d - 1) / d);
}

uint64_t seconds_to_rate(double seconds, int rate) {
  return uint64_t(std::llround(seconds * (rate == kNativeRate ? output::kChipRate : double(rate))));
}

uint64_t ticks_end_sample(const SongLength& song, uint64_t ticks) {
  uint64_t t = song.first_tick_time + ticks * song.divisor;
  return (t + VirtualPc::kPitClocksPerSample - 1) / VirtualPc::kPitClocksPerSample;
}

namespace {

// The fade is a whole number of chip samples after the body's last one, and
// the file ends at the output sample nearest to its end.
void finish_plan(RenderPlan& p, const LengthRequest& r, uint64_t body_chip) {
  uint64_t fade_chip = r.fade > 0 ? uint64_t(std::llround(r.fade * output::kChipRate)) : 0;
  p.chip_samples = body_chip + fade_chip;
  // Without a fade the body is kept as it is, since converting back can change it: at 96000 Hz a
  // body of 1 takes 1 chip sample, which converts to 2.
  p.total = fade_chip ? chip_to_rate(p.chip_samples, p.rate) : p.body;
  p.fade_length = p.total - p.body;
  // A faded file runs on past the loop's end, so it carries no loop.
  if (fade_chip > 0) p.has_loop = false;
  if (!p.has_loop) p.loop_start = 0;
}

}  // namespace

RenderPlan plan_module(const SongLength& song, const LengthRequest& r, int rate) {
  RenderPlan p;
  p.rate = rate;
  uint64_t body_chip;
  if (r.seconds > 0) {
    p.body = seconds_to_rate(r.seconds, rate);
    body_chip = rate_to_chip(p.body, rate);
  } else if (r.ticks > 0) {
    p.ticks = r.ticks;
    body_chip = ticks_end_sample(song, r.ticks);
    p.body = chip_to_rate(body_chip, rate);
  } else {
    uint32_t loops = std::max<uint32_t>(1, r.loops);
    p.ticks = song.ticks_for_loops(loops);
    body_chip = ticks_end_sample(song, p.ticks);
    p.body = chip_to_rate(body_chip, rate);
    uint64_t last_loop_tick = song.loop_start_tick + uint64_t(loops - 1) * song.loop_ticks();
    // ticks_end_sample(n) gives when tick n + 1 is due, hence the - 1. With a loop from tick 5, 10
    // ticks long and played 3 times, the last pass starts at tick 25.
    p.loop_start = chip_to_rate(ticks_end_sample(song, last_loop_tick - 1), rate);
    p.has_loop = p.loop_start < p.body;
  }
  finish_plan(p, r, body_chip);
  return p;
}

RenderPlan plan_chip_log(uint64_t total, bool has_loop, uint64_t loop_sample, const LengthRequest& r, int rate) {
  RenderPlan p;
  p.rate = rate;
  uint64_t body_chip;
  if (r.seconds > 0) {
    p.body = seconds_to_rate(r.seconds, rate);
    body_chip = rate_to_chip(p.body, rate);
  } else {
    uint32_t loops = has_loop ? std::max<uint32_t>(1, r.loops) : 1;
    // loop_sample must not exceed total, or the unsigned period wraps. With total 1000, a loop
    // from 400 and 3 loops, the period is 600, the body 2200 and the last loop starts at 1600.
    uint64_t period = has_loop ? total - loop_sample : 0;
    body_chip = total + uint64_t(loops - 1) * period;
    p.body = chip_to_rate(body_chip, rate);
    if (has_loop) {
      p.loop_start = chip_to_rate(loop_sample + uint64_t(loops - 1) * period, rate);
      p.has_loop = p.loop_start < p.body;
    }
  }
  finish_plan(p, r, body_chip);
  return p;
}

void Fade::apply(float* frames, size_t count, uint64_t first) const {
  // Also keeps a zero-length fade from silencing the frames, as gain() is 0 from its start on.
  if (!active(first, count)) return;
  for (size_t i = 0; i < count; ++i) frames[i] = float(frames[i] * gain(first + i));
}

}  // namespace velda::host

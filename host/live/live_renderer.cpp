#include "host/live/live_renderer.h"

#include <algorithm>
#include <cstring>

#include "output/resampler.h"

namespace velda::live {

namespace {
// The chip's rate is 3579545 / 72 Hz; frame <-> sample conversions are done
// in integers on that fraction.
constexpr uint64_t kChipClock = 3579545;
constexpr uint64_t kChipDivider = 72;
// Records kept at most, should nobody look at them for a long while.
constexpr size_t kHistoryLimit = 4096;
}  // namespace

// --- LockedMachine -----------------------------------------------------------

// The foreground finds the engine where feeding stands, as if nothing had
// been rendered past it. The timer interrupts that rendering runs come
// through here too, on the renderer's own thread, and go straight on.
void LockedMachine::port_out(u16 port, u8 value) {
  r_.lock_engine();
  std::lock_guard<std::recursive_mutex> hold(r_.engine_, std::adopt_lock);
  if (!r_.rendering_) r_.step_back();
  r_.pc_.direct_port_out(port, value);
}

u8 LockedMachine::port_in(u16 port) {
  r_.lock_engine();
  std::lock_guard<std::recursive_mutex> hold(r_.engine_, std::adopt_lock);
  if (!r_.rendering_) r_.step_back();
  return r_.pc_.direct_port_in(port);
}

void LockedMachine::interrupts_off() {
  r_.lock_engine();
  if (!r_.rendering_) r_.step_back();
  r_.pc_.direct_interrupts_off();
}

void LockedMachine::interrupts_on() {
  r_.pc_.direct_interrupts_on();
  // The clock runs from the moment timer_install lets interrupts in.
  if (r_.pc_.timer_vector() == r_.pc_.timer_isr_address()) r_.started_ = true;
  // What the operation changed is heard from the sample its writes reach
  // the chip at: where the virtual PC's clock stands now.
  if (r_.started_) r_.record(host::sample_of(r_.pc_.now()));
  r_.engine_.unlock();
}


// --- LiveRenderer ------------------------------------------------------------

LiveRenderer::LiveRenderer(int output_rate, size_t batch)
    : machine_(*this), player_(pc_), batch_(batch), ahead_(batch) {
  saved_.reserve((batch + kCheckpoint - 1) / kCheckpoint);
  pc_.set_guard(&machine_);
  pc_.attach_player(&player_);
  // Each tick is heard from the sample its writes take effect at (rendered
  // again after a step back, it has its record already).
  pc_.set_irq_observer([this] {
    if (!replaying_) record(host::sample_of(pc_.now()));
  });
  if (output_rate > 0) set_output_rate(output_rate);
}

void LiveRenderer::set_output_rate(int output_rate) {
  output_rate_ = output_rate;
  resampler_ = std::make_unique<output::Resampler>(static_cast<double>(output_rate), output::Resampler::Use::Live);
}

LiveRenderer::~LiveRenderer() = default;

void LiveRenderer::drain_change() {
  change_.drain();
}

void LiveRenderer::record(uint64_t sample) {
  std::lock_guard<std::mutex> hold(history_lock_);
  // Records stay in time order: a change made after another is heard after it.
  if (!history_.empty() && sample < history_.back().sample) sample = history_.back().sample;
  Position p{sample, player_.line_no, player_.order_pos, player_.order_count, pc_.ticks()};
  if (!history_.empty() && history_.back().sample == sample && history_.back().tick == p.tick) {
    history_.back() = p;
  } else {
    history_.push_back(p);
    if (history_.size() > kHistoryLimit) history_.pop_front();
  }
  if (p.line_no != signalled_.line_no || p.order_pos != signalled_.order_pos ||
      p.order_count != signalled_.order_count) {
    signalled_ = p;
    change_.signal();
  }
}

// The same renderer as offline: every timer interrupt and every register
// write reaches the chip at its own sample.
void LiveRenderer::lock_engine() {
  if (engine_.try_lock()) return;
  waiting_.fetch_add(1);
  engine_.lock();
  waiting_.fetch_sub(1);
}

void LiveRenderer::render_chip(int16_t* out, size_t n) {
  rendering_ = true;
  chip_.render(out, n);
  rendering_ = false;
}

void LiveRenderer::take(int16_t* out, size_t n) {
  while (n > 0) {
    if (ahead_used_ == ahead_size_) {
      // A new batch, rendered a block at a time with the engine saved every
      // kCheckpoint samples; cut short past what is needed now once the
      // foreground waits for the lock.
      const size_t size = std::max(batch_, n);
      if (ahead_.size() < size) ahead_.resize(size);
      const size_t checkpoints = (size + kCheckpoint - 1) / kCheckpoint;
      while (saved_.size() < checkpoints) saved_.emplace_back(player_);
      size_t done = 0;
      while (done < n || (done < size && waiting_.load() == 0)) {
        if (size > n && done % kCheckpoint == 0) {
          Saved& at = saved_[done / kCheckpoint];
          at.player = player_;
          at.pc = pc_.state();
          chip_.save(at.chip);
        }
        const size_t k = std::min(kBlock, size - done);
        render_chip(ahead_.data() + done, k);
        done += k;
      }
      ahead_size_ = done;
      ahead_used_ = 0;
    }
    const size_t k = std::min(n, ahead_size_ - ahead_used_);
    std::memcpy(out, ahead_.data() + ahead_used_, k * sizeof(int16_t));
    ahead_used_ += k;
    out += k;
    n -= k;
  }
}

void LiveRenderer::step_back() {
  if (ahead_used_ == ahead_size_) return;
  // The engine as it was at the last checkpoint of the batch at or before
  // where feeding stands, then what was fed after it rendered again (the
  // same samples, not fed twice). Before the clock starts the Player's
  // fields are the foreground's to set: it is put back only if a tick has
  // reached it since.
  const size_t fed = ahead_used_;
  const size_t from = fed / kCheckpoint * kCheckpoint;
  const Saved& at = saved_[from / kCheckpoint];
  if (pc_.ticks() != at.pc.ticks) player_ = at.player;
  pc_.restore(at.pc);
  chip_.restore(at.chip);
  ahead_size_ = ahead_used_ = 0;
  replaying_ = true;
  render_chip(ahead_.data() + from, fed - from);
  replaying_ = false;
  // The records of the ticks past it were never heard.
  std::lock_guard<std::mutex> hold(history_lock_);
  while (!history_.empty() && history_.back().tick > pc_.ticks()) history_.pop_back();
  if (!history_.empty()) signalled_ = history_.back();
}

bool LiveRenderer::render(float* out, size_t frames) {
  // No further ahead than the frames asked for need, give or take a block: a
  // key's operation lands where feeding has got to.
  while (fifo_.size() - fifo_pos_ < frames) {
    int16_t block[kBlock];
    uint64_t missing = frames - (fifo_.size() - fifo_pos_);
    size_t n = static_cast<size_t>(std::clamp<uint64_t>(sample_of_frame(missing) + kMargin, kMinBlock, kBlock));
    {
      std::lock_guard<std::recursive_mutex> hold(engine_);
      if (!started_ || !resampler_) {
        std::fill(out, out + frames, 0.0f);
        return false;
      }
      take(block, n);
    }
    resampler_->process(block, n, fifo_);
  }
  std::memcpy(out, fifo_.data() + fifo_pos_, frames * sizeof(float));
  fifo_pos_ += frames;
  if (fifo_pos_ >= 8192) {
    fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(fifo_pos_));
    fifo_pos_ = 0;
  }
  return true;
}

uint64_t LiveRenderer::chip_sample() {
  std::lock_guard<std::recursive_mutex> hold(engine_);
  return chip_.sample() - (ahead_size_ - ahead_used_);
}

uint64_t LiveRenderer::sample_of_frame(uint64_t frame) const {
  return frame * kChipClock / (kChipDivider * static_cast<uint64_t>(output_rate_));
}

uint64_t LiveRenderer::frame_of(uint64_t sample) const {
  uint64_t d = kChipClock;
  return (sample * kChipDivider * static_cast<uint64_t>(output_rate_) + d - 1) / d;
}

Position LiveRenderer::position_at(uint64_t frame) {
  uint64_t s = sample_of_frame(frame);
  std::lock_guard<std::mutex> hold(history_lock_);
  while (history_.size() > 1 && history_[1].sample <= s) history_.pop_front();
  if (history_.empty()) return {0, player_.line_no, player_.order_pos, player_.order_count, 0};
  return history_.front();
}

uint64_t LiveRenderer::next_change_after(uint64_t frame) {
  uint64_t s = sample_of_frame(frame);
  std::lock_guard<std::mutex> hold(history_lock_);
  // As in position_at, the oldest record stands for the time before it.
  const Position* in_force = history_.empty() ? nullptr : &history_.front();
  for (const Position& p : history_) {
    if (p.sample <= s) {
      in_force = &p;
    } else if (p.line_no != in_force->line_no || p.order_pos != in_force->order_pos ||
               p.order_count != in_force->order_count) {
      return frame_of(p.sample);
    }
  }
  return UINT64_MAX;
}

}  // namespace velda::live

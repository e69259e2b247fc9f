/*
 * Renders in blocks: the virtual PC first runs to the block's last sample, queueing its register
 * writes through opl_write, then the chip generates the stretches between those writes. The
 * constructor registers the renderer as the PC's sink and the destructor removes it, so the PC
 * must outlive it.
 */
#include "host/renderer.h"

#include <algorithm>

namespace velda::host {

ChipRenderer::ChipRenderer(VirtualPc& pc) : pc_(pc) { pc_.set_sink(this); }

ChipRenderer::~ChipRenderer() { pc_.set_sink(nullptr); }

void ChipRenderer::opl_write(const OplEvent& event) {
  pending_.push_back({sample_of(event.pit_time), event.reg, event.value});
}

void ChipRenderer::render(int16_t* out, size_t n) {
  if (n == 0) return;
  const uint64_t end = sample_ + n;
  // Every interrupt that takes effect before the block's last sample.
  pc_.run_until((end - 1) * VirtualPc::kPitClocksPerSample);
  while (sample_ < end) {
    while (next_pending_ < pending_.size() && pending_[next_pending_].sample <= sample_) {
      chip_.write(pending_[next_pending_].reg, pending_[next_pending_].value);
      ++next_pending_;
    }
    uint64_t until = end;
    // A write due at or beyond the block's end stays queued for the next call. Those due by now
    // are already applied, so each pass generates at least one sample.
    if (next_pending_ < pending_.size()) until = std::min(until, pending_[next_pending_].sample);
    size_t k = static_cast<size_t>(until - sample_);
    chip_.generate(out, k);
    out += k;
    sample_ = until;
  }
  if (next_pending_ == pending_.size()) {
    pending_.clear();
    next_pending_ = 0;
  } else if (next_pending_ > 4096) {
    // Applied writes are dropped in bulk, so the remaining ones are not moved on every block.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(next_pending_));
    next_pending_ = 0;
  }
}

void ChipRenderer::save(Snapshot& to) const {
  to.chip = chip_;
  to.sample = sample_;
  to.pending.assign(pending_.begin() + static_cast<std::ptrdiff_t>(next_pending_), pending_.end());
}

void ChipRenderer::restore(const Snapshot& from) {
  chip_ = from.chip;
  sample_ = from.sample;
  pending_ = from.pending;
  next_pending_ = 0;
}

}  // namespace velda::host

// The output stage of a render: the one part of a render plan that needs
// the resampler (libsoxr), kept apart so that what needs only the plan's
// arithmetic (the library at the chip's own rate) builds without it.
#include <algorithm>
#include <cmath>

#include "host/render_plan.h"

namespace velda::host {

OutputStage::OutputStage(const RenderPlan& plan, double gain_db)
    : plan_(plan), gain_(float(std::pow(10.0, gain_db / 20.0))), fade_(plan.body, plan.fade_length) {
  if (plan.rate != kNativeRate) resampler_ = std::make_unique<output::Resampler>(plan.rate);
}

void OutputStage::take(const float* in, size_t count, std::vector<float>& out) {
  if (produced_ >= plan_.total) return;
  count = size_t(std::min<uint64_t>(count, plan_.total - produced_));
  size_t at = out.size();
  out.insert(out.end(), in, in + count);
  float* f = out.data() + at;
  if (gain_ != 1.0f)
    for (size_t i = 0; i < count; ++i) f[i] *= gain_;
  fade_.apply(f, count, produced_);
  for (size_t i = 0; i < count; ++i) {
    double m = std::fabs(double(f[i]));
    if (m > peak_) peak_ = m;
    if (f[i] >= 1.0f || f[i] < -1.0f) ++clipped_;
  }
  produced_ += count;
}

void OutputStage::push(const int16_t* chip, size_t count, std::vector<float>& out) {
  buffer_.clear();
  if (resampler_) {
    resampler_->process(chip, count, buffer_);
  } else {
    buffer_.resize(count);
    for (size_t i = 0; i < count; ++i) buffer_[i] = float(chip[i]) / 32768.0f;
  }
  take(buffer_.data(), buffer_.size(), out);
}

void OutputStage::finish(std::vector<float>& out) {
  buffer_.clear();
  if (resampler_) resampler_->flush(buffer_);
  if (produced_ + buffer_.size() < plan_.total) buffer_.resize(size_t(plan_.total - produced_), 0.0f);
  take(buffer_.data(), buffer_.size(), out);
}

}  // namespace velda::host

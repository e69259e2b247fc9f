// The output stage of a render: the one part of a render plan that needs
// the resampler (libsoxr), kept apart so that what needs only the plan's
// arithmetic (the library at the chip's own rate) builds without it.
#include <algorithm>
#include <cmath>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "host/render_plan.h"

namespace velda::host {

namespace {

// Multiplies `count` frames by `gain` in place and returns their largest
// magnitude, counting those at or beyond full scale into `clipped`. A NaN
// is neither the peak nor clipped.
float scale_and_measure(float* f, size_t count, float gain, uint64_t& clipped) {
  size_t i = 0;
  float peak = 0;
#ifdef __SSE2__
  const __m128 g = _mm_set1_ps(gain);
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  const __m128 one = _mm_set1_ps(1.0f), minus_one = _mm_set1_ps(-1.0f);
  __m128 top = _mm_setzero_ps();
  uint64_t over = 0;
  static constexpr uint8_t kBits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};  // set bits of a lane mask
  for (; i + 4 <= count; i += 4) {
    __m128 v = _mm_mul_ps(_mm_loadu_ps(f + i), g);
    _mm_storeu_ps(f + i, v);
    top = _mm_max_ps(_mm_and_ps(v, magnitude), top);  // a NaN lane keeps `top`
    over += kBits[_mm_movemask_ps(_mm_or_ps(_mm_cmpge_ps(v, one), _mm_cmplt_ps(v, minus_one)))];
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, top);
  peak = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
  clipped += over;
#endif
  for (; i < count; ++i) {
    f[i] *= gain;
    float m = std::fabs(f[i]);
    if (m > peak) peak = m;
    if (f[i] >= 1.0f || f[i] < -1.0f) ++clipped;
  }
  return peak;
}

}  // namespace

OutputStage::OutputStage(const RenderPlan& plan, double gain_db, output::Resampler::Use use)
    : plan_(plan), gain_(float(std::pow(10.0, gain_db / 20.0))), fade_(plan.body, plan.fade_length) {
  if (plan.rate != kNativeRate) resampler_ = std::make_unique<output::Resampler>(plan.rate, use);
}

void OutputStage::take(std::vector<float>& out, size_t at) {
  uint64_t room = plan_.total - std::min(produced_, plan_.total);
  size_t count = size_t(std::min<uint64_t>(out.size() - at, room));
  out.resize(at + count);
  float* f = out.data() + at;
  float peak;
  if (fade_.active(produced_, count)) {
    for (size_t i = 0; i < count; ++i) f[i] *= gain_;
    fade_.apply(f, count, produced_);
    peak = scale_and_measure(f, count, 1.0f, clipped_);
  } else {
    peak = scale_and_measure(f, count, gain_, clipped_);
  }
  peak_ = std::max(peak_, double(peak));
  produced_ += count;
}

void OutputStage::push(const int16_t* chip, size_t count, std::vector<float>& out) {
  size_t at = out.size();
  if (resampler_) {
    resampler_->process(chip, count, out);
  } else {
    out.resize(at + count);
    for (size_t i = 0; i < count; ++i) out[at + i] = float(chip[i]) / 32768.0f;
  }
  take(out, at);
}

void OutputStage::finish(std::vector<float>& out) {
  size_t at = out.size();
  if (resampler_) resampler_->flush(out);
  if (produced_ + (out.size() - at) < plan_.total) out.resize(at + size_t(plan_.total - produced_), 0.0f);
  take(out, at);
}

}  // namespace velda::host

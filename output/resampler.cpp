#include "output/resampler.h"

#include <soxr.h>

#include <algorithm>
#include <string>

namespace velda::output {

Resampler::Resampler(double output_rate, Use use, Output output, double input_rate)
    : in_rate_(input_rate), out_rate_(output_rate), output_(output) {
  if (!(input_rate > 0) || !(output_rate > 0))
    throw Error("resampler: rates must be positive (got " + std::to_string(input_rate) + " -> " +
                std::to_string(output_rate) + " Hz)");
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, output == Output::Float32 ? SOXR_FLOAT32_I : SOXR_INT16_I);
  // Flat to 20 kHz (or to soxr's usual 91.3% of the lower Nyquist rate where
  // that is less), linear phase. The stopband begins as
  // far above the lower Nyquist rate as the passband ends below it: whatever
  // the transition band lets through folds back onto frequencies above the
  // passband, never into it. For live play the filter is short, and with
  // the smallest DFT soxr offers it holds back about 2 ms of output at
  // 48 kHz (a live key is heard that much sooner) where the
  // very-high-quality recipe with its default DFT sizes held back 18 ms.
  // A render takes the 16-bit recipe with soxr's default DFT sizes: as flat,
  // what it adds as far below the int16 input's own noise, and a quarter
  // cheaper a sample, holding back 10 ms.
  soxr_quality_spec_t q = soxr_quality_spec(use == Use::Live ? SOXR_20_BITQ : SOXR_16_BITQ,
                                            SOXR_ROLLOFF_SMALL | SOXR_LINEAR_PHASE);
  const double lower_nyquist = std::min(input_rate, output_rate) / 2;
  q.passband_end = std::min(kFlatTo / lower_nyquist, 0.913);
  q.stopband_begin = 2 - q.passband_end;
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  if (use == Use::Live) {
    runtime.log2_min_dft_size = 8;
    runtime.log2_large_dft_size = 8;
  }
  soxr_error_t err = nullptr;
  soxr_ = soxr_create(input_rate, output_rate, 1, &err, &io, &q, &runtime);
  if (err || !soxr_) throw Error(std::string("resampler: ") + (err ? err : "cannot create"));
}

Resampler::~Resampler() {
  if (soxr_) soxr_delete(soxr_);
}

void Resampler::run(const int16_t* in, size_t count, void* out_vec, Output want, bool flush) {
  if (want != output_)
    throw Error(output_ == Output::Float32 ? "resampler: made for float output, asked for int16"
                                           : "resampler: made for int16 output, asked for float");
  if (flushed_) throw Error("resampler: already flushed");
  if (!flush && count == 0) return;  // soxr would take a null, empty input for the end
  // Output ready per call is at most about count * ratio plus the filter's
  // delay; ask in chunks until soxr has nothing more to give.
  const double ratio = out_rate_ / in_rate_;
  size_t chunk = size_t(double(count) * ratio) + 256;
  size_t in_left = count;
  const int16_t* ip = in;
  for (;;) {
    size_t idone = 0, odone = 0;
    soxr_error_t err;
    if (want == Output::Float32) {
      auto& v = *static_cast<std::vector<float>*>(out_vec);
      size_t at = v.size();
      v.resize(at + chunk);
      err = soxr_process(soxr_, flush ? nullptr : ip, flush ? 0 : in_left, &idone, v.data() + at, chunk, &odone);
      v.resize(at + odone);
    } else {
      auto& v = *static_cast<std::vector<int16_t>*>(out_vec);
      size_t at = v.size();
      v.resize(at + chunk);
      err = soxr_process(soxr_, flush ? nullptr : ip, flush ? 0 : in_left, &idone, v.data() + at, chunk, &odone);
      v.resize(at + odone);
    }
    if (err) throw Error(std::string("resampler: ") + err);
    if (!flush) {
      if (idone == 0 && odone == 0 && in_left > 0) throw Error("resampler: made no progress");
      ip += idone;
      in_left -= idone;
      if (in_left == 0 && odone < chunk) break;
    } else if (odone == 0) {
      break;
    }
  }
  if (flush) flushed_ = true;
}

void Resampler::process(const int16_t* in, size_t count, std::vector<float>& out) {
  run(in, count, &out, Output::Float32, false);
}
void Resampler::process(const int16_t* in, size_t count, std::vector<int16_t>& out) {
  run(in, count, &out, Output::Int16, false);
}
void Resampler::flush(std::vector<float>& out) { run(nullptr, 0, &out, Output::Float32, true); }
void Resampler::flush(std::vector<int16_t>& out) { run(nullptr, 0, &out, Output::Int16, true); }

}  // namespace velda::output

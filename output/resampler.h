// Streaming resampler from the chip's own rate (3579545/72 Hz) to a device
// or file rate, through libsoxr, transparent at 16 bits (flat to 20 kHz, what
// it adds below the int16 input's own quantisation noise). Made for live
// play it is quick to give its output (about 2 ms held back at 48 kHz), so
// that a live key is heard soon; made for a render it takes soxr's larger
// DFTs, which hold back more and cost less a sample. The two give slightly
// different samples: whatever must match another stream sample for sample
// uses the same kind. `bench/resampler_bench` measures both. Feed int16 chip samples
// in blocks of any size; each call appends whatever output is ready. flush()
// drains the filter at the end of the stream. Mono. Float output is at full
// scale 1.0 (an int16 input of 32767 comes out near 1.0); int16 output is
// clipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "output/chiplog.h"  // Error, kChipRate

struct soxr;

namespace velda::output {

class Resampler {
 public:
  enum class Output { Float32, Int16 };
  // Live: a key's effect must come out soon. Render: a file or a library
  // caller, where what is held back matters little.
  enum class Use { Live, Render };

  Resampler(double output_rate, Use use, Output output = Output::Float32, double input_rate = kChipRate);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // The overload must match the output type chosen at construction.
  void process(const int16_t* in, size_t count, std::vector<float>& out);
  void process(const int16_t* in, size_t count, std::vector<int16_t>& out);
  void flush(std::vector<float>& out);
  void flush(std::vector<int16_t>& out);

  // Where the passband ends, in Hz (less where the lower rate cannot carry it).
  static constexpr double kFlatTo = 20000.0;

  double input_rate() const { return in_rate_; }
  double output_rate() const { return out_rate_; }

 private:
  void run(const int16_t* in, size_t count, void* out_vec, Output want, bool flush);

  soxr* soxr_ = nullptr;
  double in_rate_, out_rate_;
  Output output_;
  bool flushed_ = false;
};

}  // namespace velda::output

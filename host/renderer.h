// Turns a session's register writes into sound: the virtual PC is clocked by
// the chip's output samples (24 PIT input clocks each), every timer interrupt
// is delivered before the first sample at or after its time, and every
// register write reaches the chip before the sample it precedes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chip/ym3812.h"
#include "host/session.h"

namespace velda::host {

class ChipRenderer final : public OplSink {
 public:
  explicit ChipRenderer(Session& session);
  ~ChipRenderer() override;
  ChipRenderer(const ChipRenderer&) = delete;
  ChipRenderer& operator=(const ChipRenderer&) = delete;

  // Generates the next n chip samples.
  void render(int16_t* out, size_t n);
  // The index of the next sample to be generated.
  uint64_t sample() const { return sample_; }
  // Other sinks to see each write as well (a log, a chip-log writer).
  void set_tap(OplSink* tap) { tap_ = tap; }

  void opl_write(const OplEvent& event) override;
  uint8_t opl_status() override { return chip_.read_status(); }

  chip::Ym3812& chip() { return chip_; }

 private:
  Session& session_;
  chip::Ym3812 chip_;
  OplSink* tap_ = nullptr;
  uint64_t sample_ = 0;
};

// The chip sample before which a write made at PIT time t is applied.
inline uint64_t sample_of(uint64_t pit_time) {
  return (pit_time + VirtualPc::kPitClocksPerSample - 1) / VirtualPc::kPitClocksPerSample;
}

}  // namespace velda::host

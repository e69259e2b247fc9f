// Turns a virtual PC's register writes into sound. The virtual PC is clocked
// by the chip's output samples (24 PIT input clocks each): every timer
// interrupt is delivered before the first sample at or after its time, and
// every register write reaches the chip before the first sample at or after
// the time it was made, so the writes of one tick are spread over the
// samples that the bus took to make them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "chip/ym3812.h"
#include "host/session.h"

namespace velda::host {

// The chip sample before which a write made at PIT time t is applied.
inline uint64_t sample_of(uint64_t pit_time) {
  return (pit_time + VirtualPc::kPitClocksPerSample - 1) / VirtualPc::kPitClocksPerSample;
}

class ChipRenderer final : public OplSink {
 public:
  explicit ChipRenderer(VirtualPc& pc);
  explicit ChipRenderer(Session& session) : ChipRenderer(session.pc()) {}
  ~ChipRenderer() override;
  ChipRenderer(const ChipRenderer&) = delete;
  ChipRenderer& operator=(const ChipRenderer&) = delete;

  // Generates the next n chip samples, running the virtual PC along.
  void render(int16_t* out, size_t n);
  // The index of the next sample to be generated.
  uint64_t sample() const { return sample_; }

  void opl_write(const OplEvent& event) override;
  uint8_t opl_status() override { return chip_.read_status(); }

  chip::Ym3812& chip() { return chip_; }

 private:
  struct Pending {
    uint64_t sample;
    uint8_t reg;
    uint8_t value;
  };

 public:
  // The renderer where it stands: the chip and the writes it has still to
  // apply. Put back with the virtual PC's own State taken at the same point,
  // it renders from there what it rendered the first time.
  struct Snapshot {
    chip::Ym3812 chip;
    uint64_t sample = 0;
    std::vector<Pending> pending;
  };
  void save(Snapshot& to) const;
  void restore(const Snapshot& from);

 private:

  VirtualPc& pc_;
  chip::Ym3812 chip_;
  uint64_t sample_ = 0;
  std::vector<Pending> pending_;  // writes not yet applied, in time order
  size_t next_pending_ = 0;
};

}  // namespace velda::host

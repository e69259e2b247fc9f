// YM3812 (OPL2) FM synthesizer: the die's output, sample for sample.
//
// One output sample per 72 master clocks (about 49716 Hz), the word the
// YM3014B DAC receives. The model follows the die frame by frame (one pass
// over its 18 operator slots per sample, chip/frame.cpp): a write made
// before sample n is the die's write stamped n (its data strobe arriving in
// frame n), and reaches each slot in the frame the die gives it. The power-on
// state is the die's at time 0: all state zero, /IC, then the idle clocks.
// The timers advance with the generated samples. Nothing allocates.
//
// Rendering goes a stretch of samples at a time where it can
// (chip/stretch.cpp); it is checked sample for sample against the frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chip/ahead.h"
#include "chip/opl2_state.h"

namespace velda::chip {

class Ym3812 {
 public:
  static constexpr uint32_t kMasterClock = 3579545;  // Hz
  static constexpr uint32_t kClocksPerSample = 72;   // one output sample per 72 master clocks (~49716 Hz)

  Ym3812();                                // power-on state
  void reset();                            // the chip's reset
  void write(uint8_t reg, uint8_t value);  // register write, applied before the next generated sample
  uint8_t read_status() const;             // bit 7 IRQ, bit 6 timer 1 flag, bit 5 timer 2 flag
  // n mono samples at the chip rate, the value the DAC outputs.
  void generate(int16_t* out, size_t n) {
    if (!detail::ahead_serve(ahead_, out, n)) generate_made(out, n);
  }

  // Levels for meters. While a tap is set, generate() raises each entry to
  // the largest magnitude that voice added to the output sum in the samples
  // it made; the caller reads and clears the entries when it likes. In
  // rhythm mode channels 6-8 stay 0 and the drums are reported by name;
  // otherwise the drums stay 0. With no tap (the default) nothing is kept,
  // so renders without meters pay nothing for it.
  struct Levels {
    enum Drum { kBassDrum, kSnare, kTomTom, kCymbal, kHiHat, kDrums };
    uint16_t channel[9];
    uint16_t drum[kDrums];
  };
  void set_levels(Levels* tap);

 private:
  void generate_made(int16_t* out, size_t n);  // what the stretch ahead does not hold

  detail::State s_;
  detail::Ahead ahead_;  // short calls: a stretch rendered ahead
  Levels* levels_ = nullptr;
};

}  // namespace velda::chip

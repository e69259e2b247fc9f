// YM3812 (OPL2) FM synthesizer: a sample-exact model of the chip.
//
// One output sample per 72 master clocks (about 49716 Hz), as the YM3014B
// DAC receives it. Register writes take effect before the next generated
// sample; the timers advance with the generated samples. Nothing allocates.
//
// Where the chip's documented behaviour leaves a choice, this model takes:
// - the envelope counter, timer prescalers and low-frequency oscillators all
//   run from one sample count since power-on, which reset() does not clear
//   (reset clears every register, envelope, phase counter and operator
//   output, and stops the timers);
// - the noise generator steps once per operator slot, 18 times a sample;
// - status bits 2 and 1 read as 1, as on the YM3812;
// - CSM: a timer 1 overflow keys every operator on for one sample.
//
// Rendering goes a stretch of samples at a time (synth.cpp); it is checked
// sample for sample against the one-sample-at-a-time definition.
#pragma once

#include <cstddef>
#include <cstdint>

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
  void generate(int16_t* out, size_t n);   // n mono samples at the chip rate, the value the DAC outputs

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
  void set_levels(Levels* tap) { levels_ = tap; }

 private:
  detail::State s_;
  Levels* levels_ = nullptr;
};

}  // namespace velda::chip

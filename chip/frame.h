// The die's frame, the definition of the chip (frame.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "chip/opl2_state.h"
#include "chip/ym3812.h"

namespace velda::chip::detail {

using Levels = Ym3812::Levels;

// Runs frame s.frame: every slot once, in the die's order. Returns the output
// word it completes (the sum before the DAC).
int32_t frame_run(State& s, Levels* levels);
// n output samples, one frame each: the definition the fast paths are
// checked against.
void frames_generate(State& s, int16_t* out, size_t n, Levels* levels);
// Raises the level tap's entries by one frame's contributions to the sum,
// by slot (`drums`: slots 12-17 play the drums).
void levels_note(Levels& l, const int* heard, bool drums);

// The output stage: the word clipped to 16 bits and passed through the
// YM3014B's floating-point input, a 10-bit mantissa and 3-bit exponent.
int16_t dac_output(int32_t sum);

}  // namespace velda::chip::detail

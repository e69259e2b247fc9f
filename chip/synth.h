// Synthesis: the phase generator, envelope generator, operator, channel,
// rhythm section, low-frequency oscillators and the output stage.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chip/opl2_state.h"

namespace velda::chip::detail {

// Renders n samples as the DAC outputs them, advancing the chip by n
// samples (timers included).
void synth_generate(State& s, int16_t* out, size_t n);
// The same, one whole chip sample at a time: the definition synth_generate
// is checked against.
void synth_generate_reference(State& s, int16_t* out, size_t n);

// The output stage: the channel sum clipped to 16 bits and passed through
// the YM3014B's floating-point input, a 10-bit mantissa and 3-bit exponent.
int16_t dac_output(int32_t sum);

}  // namespace velda::chip::detail

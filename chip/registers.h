// Register decoding: turns (register, value) writes into the state's fields.
#pragma once

#include <cstdint>

#include "chip/opl2_state.h"

namespace velda::chip::detail {

// Operator register offsets 00h-15h with gaps: offset -> operator (slot)
// number 0..17, or -1 where the offset addresses nothing.
int operator_for_offset(uint8_t offset);
// Channel c's modulator; its carrier is the modulator + 3.
constexpr int modulator_of(int c) { return (c / 3) * 6 + c % 3; }
constexpr int carrier_of(int c) { return modulator_of(c) + 3; }

void registers_write(State& s, uint8_t reg, uint8_t value);
// The chip's reset: registers and envelopes cleared, the time base, tremolo
// position and noise generator kept.
void registers_reset(State& s);

// Recomputes an operator's TL/KSL attenuation and key scale rate offset.
void operator_update_derived(State& s, int slot);

}  // namespace velda::chip::detail

// Register decoding: turns (register, value) writes into the slots' views of
// the registers, each in the frame the die gives it.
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
constexpr int channel_of(int slot) { return (slot / 6) * 3 + slot % 3; }
// Slots 0-2, 6-8 and 12-14 are the channels' modulators.
constexpr bool is_modulator(int slot) { return slot % 6 < 3; }

// A write made now: its data strobe arrives in the frame after the one
// computed next (s.frame + 1); it reaches the slots from then on.
void registers_write(State& s, uint8_t reg, uint8_t value);
// Hands the slots the writes that reach them in frame f (s.frame).
void writes_arrive(State& s, uint32_t f);
// True while some write has not reached all its slots.
inline bool writes_pending(const State& s) { return s.pending_count != 0; }

// What the writes on their way still do, from frame s.frame on.
struct WritesAhead {
  uint32_t slots = 0;   // bit k: some write has yet to reach slot k
  uint32_t frames = 0;  // the frames from s.frame on up to the last one a write reaches its slot in
  // Some write reaches a slot after frame s.frame and changes what a stretch
  // holds fixed for an operator: a modulator's waveform or feedback, the
  // connection; or it is BDh or 08h, which every slot takes.
  bool reshapes = false;
};
WritesAhead writes_ahead(const State& s);

// The chip's state at time 0 after power-on: all zero, /IC held low, then the
// idle clocks before the first write can come.
void registers_power_on(State& s);
// /IC: registers, envelopes and the envelope counter cleared; the
// low-frequency counters, the timers' prescaler and the noise generator run on.
void registers_reset(State& s);

}  // namespace velda::chip::detail

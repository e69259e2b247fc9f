// The fast path: the frame rendered a stretch of samples at a time between
// register writes (stretch.cpp), equal sample for sample to frames_generate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chip/frame.h"

namespace velda::chip::detail {

// n output samples, advancing the chip by n frames.
void stretch_generate(State& s, int16_t* out, size_t n, Levels* levels);

// Up to n output samples (at most kAheadSamples) as one stretch, if one can
// start here (no frame goes by itself, no drums, n not short), keeping what
// it takes to hand back its state: the samples rendered, 0 if none.
size_t stretch_kept(State& s, int16_t* out, size_t n, StretchKept& kept);
// s, the chip as it stood where stretch_kept started, brought to u samples
// into that stretch (u below the samples it rendered).
void stretch_hand_back(State& s, unsigned u, const StretchKept& kept);

}  // namespace velda::chip::detail

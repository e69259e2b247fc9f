// The fast path: the frame rendered a stretch of samples at a time between
// register writes (stretch.cpp), equal sample for sample to frames_generate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chip/frame.h"

namespace velda::chip::detail {

// n output samples, advancing the chip by n frames.
void stretch_generate(State& s, int16_t* out, size_t n, Levels* levels);

}  // namespace velda::chip::detail

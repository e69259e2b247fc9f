// The envelope side of a stretch (envelope_rows.cpp): each operator's
// attenuation for every frame of it, as the frames would have it.
#pragma once

#include <cstdint>

#include "chip/opl2_state.h"

namespace velda::chip::detail {

// An attenuation row holds, for each frame, the attenuation times 8 (as the
// log domain adds it) and kMuted where the operator is not heard: indexing
// the operator table with a muted value reads 0.
constexpr uint16_t kMuted = kOperatorMuted;
constexpr uint16_t kAttMask = kMuted - 1;

// Entries past the stretch that envelope_blocks may write in the row, and
// read in the tremolo row.
constexpr unsigned kAttRowPad = 16;

// The envelope as a noted course depends on it (never 0).
inline uint32_t envelope_key(const Operator& o) {
  return uint32_t(o.level) | uint32_t(o.stage) << 9 | uint32_t(o.key) << 11 | 1u << 15;
}

// Whether the envelope's level stands still, as a stretch noted it, in the
// n frames from envelope clock eg0 (the counter's base eg_base): then those
// frames change nothing of the envelope, and its attenuation is its level's.
inline bool envelope_noted_still(const Operator& o, uint32_t eg0, uint32_t eg_base, unsigned n) {
  return o.env_key == envelope_key(o) && o.env_base == eg_base && eg0 >= o.env_from && eg0 + n <= o.env_next;
}

// The attenuation rows of the operators of the first `channels` channels (a
// multiple of three: their slots are the first 2 x channels) for the n frames
// of a stretch from envelope clock eg0 (the counter reads (t >> 1) - eg_base
// in it), slot k's row at att8[k], advancing their envelopes. trem8 holds
// each frame's tremolo times 8, as the rows add it. (avx2: the processor has
// it.)
void envelope_blocks(Operator* op, int channels, uint32_t eg0, uint32_t eg_base, unsigned n, const uint16_t* trem8,
                     uint16_t* const* att8, bool avx2);

}  // namespace velda::chip::detail

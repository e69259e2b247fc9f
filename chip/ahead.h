// The plain path for short calls: from the fifth short call after a write,
// a call of a few samples renders a stretch ahead (16 samples, or more when
// the writes came far apart last time; doubling up to 256 while no write
// comes), from which the following calls are served; a write first brings
// the chip back to the sample it is made at, from a copy of the state where
// the stretch began: handed back by the stretch where it was one stretch
// (it keeps what that takes), else rendered again up to there. Exact by
// construction: the chip is deterministic, and a stretch renders what the
// frames would (stretch.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "chip/opl2_state.h"

namespace velda::chip::detail {

constexpr unsigned kAheadSamples = 256;
constexpr unsigned kFirstAhead = 16;  // the first stretch ahead after writes close together

// What a stretch rendered ahead keeps, to hand back the chip's state at any
// of its samples without rendering them again (stretch_hand_back): each
// melodic modulator's outputs, [j + 2] that of sample j, [0] and [1] the two
// before the stretch.
struct StretchKept {
  int16_t mod_out[kChannels][kAheadSamples + 2];
};

struct Ahead {
  bool active = false;
  bool kept = false;         // the stretch ahead is one that hands back its state
  State base;                // the chip at the stretch's first sample
  int16_t out[kAheadSamples];
  StretchKept rows;
  unsigned size = 0;         // samples in out; the state is past them
  unsigned used = 0;         // of those, the ones handed out
  unsigned streak = 0;       // short calls since the last write (up to the direct ones)
  unsigned next = kFirstAhead;   // samples of the next stretch ahead
  unsigned first = kFirstAhead;  // of the first one after a write
  unsigned run = 0;  // samples handed out of stretches ahead since the last write, up to a few stretches' worth
};

// n samples into out, through the stretch ahead where the call is short.
void ahead_generate(State& s, Ahead& a, int16_t* out, size_t n);
// The short calls the stretch ahead holds, served where they are made
// (inlined into the caller); false if it holds fewer than n samples.
inline bool ahead_serve(Ahead& a, int16_t* out, size_t n) {
  if (!a.active || n > a.size - a.used) return false;
  for (size_t i = 0; i < n; ++i) out[i] = a.out[a.used + i];
  a.used += unsigned(n);
  if (a.used == a.size) a.active = false;
  return true;
}
// Brings the state back to the last sample handed out (before a write, a
// reset, a change of the level tap).
void ahead_sync(State& s, Ahead& a);
// A write is made: syncs, and starts again with short stretches ahead.
void ahead_write(State& s, Ahead& a);

}  // namespace velda::chip::detail

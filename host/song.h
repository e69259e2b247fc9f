// The length of a song: a module always wraps round, so it has a loop. One
// loop runs from the start to the first line tick whose sequencer state
// (order_pos, line_no, line_ptr, speed) equals that of an earlier line tick;
// that earlier tick is the loop start. Ticks are counted from 1, as in the
// register log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/session.h"

namespace velda::host {

struct SongLength {
  bool found = false;          // false only when the search limit was reached
  uint32_t loop_start_tick = 0;  // the earlier line tick that repeats
  uint32_t repeat_tick = 0;      // the first line tick that repeats it
  // The ticks of one loop from the start: repeat_tick - 1.
  uint32_t length_ticks() const { return repeat_tick - 1; }
  // The ticks of each further loop.
  uint32_t loop_ticks() const { return repeat_tick - loop_start_tick; }
  // The ticks that `loops` plays of the song make (loops >= 1).
  uint64_t ticks_for_loops(uint32_t loops) const {
    return length_ticks() + uint64_t(loops - 1) * loop_ticks();
  }
};

// Plays the module silently (no chip) until its sequencer state repeats, or
// until `max_ticks` have run. The module must be one that player_start accepts.
// The module's description text (flags bit 7), with every byte outside
// printable ASCII shown as "\xNN"; empty when the module has none.
std::string module_description(const std::vector<uint8_t>& image);

SongLength find_song_length(const std::vector<uint8_t>& image, uint32_t max_ticks = 50 * 60 * 60 * 10);

}  // namespace velda::host

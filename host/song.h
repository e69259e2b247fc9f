// The length of a song. A module always wraps round, so it has a loop. One
// loop runs from the start to the first line tick whose sequencer state
// (order_pos, line_no, line_ptr, speed) equals that of an earlier line tick;
// that earlier tick is the loop start, and each further loop replays from
// it. Ticks are counted from 1, as in the register log: tick k is the k-th
// call of player_tick.
//
// The sequencer state at a line tick decides everything up to the next line
// tick (which entries are read, the speed, a pattern break), so the line
// ticks from the loop start on repeat for ever with the period found here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/session.h"

namespace velda::host {

// The PIT's input clock, Hz; the player's tick rate is this over the divisor.
constexpr double kPitClock = 1193180.0;
constexpr uint32_t kNormalDivisor = 23863;  // 50.0013 Hz
constexpr uint32_t kSlowDivisor = 65536;    // 18.2065 Hz, the BIOS rate

struct SongLength {
  bool found = false;            // false only when the search limit was reached
  uint32_t loop_start_tick = 0;  // the earlier line tick that repeats
  uint32_t repeat_tick = 0;      // the first line tick that repeats it
  // Where the loop starts: the order position and the line that the loop
  // start tick plays.
  uint16_t loop_order_pos = 0;
  uint8_t loop_line = 0;
  uint32_t divisor = kNormalDivisor;  // PIT divisor of the module's tick
  // The PIT time at which tick 1 is due, one divisor after player_start
  // programmed the PIT; tick k is due (k - 1) divisors later.
  uint64_t first_tick_time = kNormalDivisor;

  // The ticks of one loop from the start: repeat_tick - 1.
  uint32_t length_ticks() const { return repeat_tick - 1; }
  // The ticks of each further loop.
  uint32_t loop_ticks() const { return repeat_tick - loop_start_tick; }
  // The ticks that `loops` plays of the song make (loops >= 1).
  uint64_t ticks_for_loops(uint32_t loops) const {
    return length_ticks() + uint64_t(loops - 1) * loop_ticks();
  }
  double tick_rate() const { return kPitClock / divisor; }
  double seconds(uint64_t ticks) const { return double(ticks) * divisor / kPitClock; }
};

// The search gives up after this many line ticks (a well-formed module
// repeats after at most one line tick per reachable sequencer state, which
// for anything but a contrived module is a few thousand).
constexpr uint32_t kMaxLineTicks = 1u << 20;

// Plays the module silently (no chip) until its sequencer state repeats, or
// until `max_line_ticks` line ticks have run. The module must be one that
// player_start accepts; otherwise the result is not found.
SongLength find_song_length(const std::vector<uint8_t>& image, uint32_t max_line_ticks = kMaxLineTicks);

// The module's description text (flags bit 7), with every byte outside
// printable ASCII, and the backslash, shown as "\xNN"; empty when the module
// has none.
std::string module_description(const std::vector<uint8_t>& image);

// The description as a one-line title (a VGM file's GD3 title): its lines
// joined by " / ", other control bytes dropped, bytes above 7Eh as "\xNN".
std::string module_title(const std::vector<uint8_t>& image);

}  // namespace velda::host

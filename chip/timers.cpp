#include "chip/timers.h"

#include "chip/blocks.h"

namespace velda::chip::detail {
namespace {

constexpr uint8_t kFlagTimer1 = 0x40;
constexpr uint8_t kFlagTimer2 = 0x20;
constexpr uint8_t kIrq = 0x80;

// One count of an 8-bit timer; returns true on overflow (the count passes
// FFh and is reloaded).
bool timer_count(Timer& t) {
  if (!t.running) return false;
  if (t.count == 0xff) {
    t.count = t.reload;
    return true;
  }
  ++t.count;
  return false;
}

// Returns true when the timer starts (a 0-to-1 change of its start bit).
bool timer_start(Timer& t, bool run) {
  const bool starts = run && !t.running;
  if (starts) t.count = t.reload;
  t.running = run;
  return starts;
}

// CSM keys every operator on for one frame: a timer 1 overflow counted in
// frame f keys frame f + 2; starting timer 1 keys the frame after the one
// its write arrives in.
constexpr uint32_t kCsmOverflowKeyDelay = 2;
constexpr uint32_t kCsmStartKeyDelay = 1;

void csm_key(State& s, uint32_t frame) {
  s.csm_pending = true;
  s.csm_frame = frame;
}

}  // namespace

void timers_write(State& s, uint8_t reg, uint8_t v) {
  switch (reg) {
    case 0x02:
      s.timer1.reload = v;
      break;
    case 0x03:
      s.timer2.reload = v;
      break;
    case 0x04:
      // IRQ reset clears both flags; the other bits of this write are ignored.
      if (v & 0x80) {
        s.flags = 0;
        break;
      }
      s.timer1.masked = v & 0x40;
      s.timer2.masked = v & 0x20;
      // With CSM on, starting timer 1 keys the operators as an overflow does.
      if (timer_start(s.timer1, v & 0x01) && s.csm) csm_key(s, s.frame + 1 + kCsmStartKeyDelay);
      timer_start(s.timer2, v & 0x02);
      break;
  }
}

void timers_clock(State& s) {
  if (s.timer_clock % kTimer1Prescale == 0 && timer_count(s.timer1)) {
    if (!s.timer1.masked) s.flags |= kFlagTimer1;
    if (s.csm) csm_key(s, s.frame + kCsmOverflowKeyDelay);
  }
  if (s.timer_clock % kTimer2Prescale == 0 && timer_count(s.timer2)) {
    if (!s.timer2.masked) s.flags |= kFlagTimer2;
  }
  ++s.timer_clock;
}

uint8_t status_read(const State& s) {
  return uint8_t((s.flags ? kIrq : 0) | s.flags | kStatusFixedBits);
}

}  // namespace velda::chip::detail

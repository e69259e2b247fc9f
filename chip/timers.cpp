#include "chip/timers.h"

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

void timer_start(Timer& t, bool run) {
  if (run && !t.running) t.count = t.reload;
  t.running = run;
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
      timer_start(s.timer1, v & 0x01);
      timer_start(s.timer2, v & 0x02);
      break;
  }
}

void timers_clock(State& s) {
  if (s.clock % kTimer1Prescale == 0 && timer_count(s.timer1)) {
    if (!s.timer1.masked) s.flags |= kFlagTimer1;
    if (s.csm) s.csm_keyed = true;
  }
  if (s.clock % kTimer2Prescale == 0 && timer_count(s.timer2)) {
    if (!s.timer2.masked) s.flags |= kFlagTimer2;
  }
}

uint8_t status_read(const State& s) {
  return uint8_t((s.flags ? kIrq : 0) | s.flags | kStatusFixedBits);
}

}  // namespace velda::chip::detail

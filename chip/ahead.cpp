#include "chip/ahead.h"

#include "chip/stretch.h"

namespace velda::chip::detail {
namespace {

// Calls shorter than this go through the stretch ahead.
constexpr size_t kShortCall = 8;
// Short calls after a write that go straight (writes often come in bursts a
// few samples apart); then the first stretch ahead, each next one twice as
// long.
constexpr unsigned kDirectCalls = 4;
static_assert(kAheadSamples % kFirstAhead == 0 && (kAheadSamples & (kAheadSamples - 1)) == 0, "doubling reaches it");

// The samples handed out that are counted: enough to choose the longest.
constexpr unsigned kRunKept = 5 * kAheadSamples;

// The first stretch ahead after a write: at most half the samples the
// stretches ahead handed out before it (writes a player makes on its ticks
// come about as far apart each time), and no shorter than kFirstAhead.
unsigned first_ahead(unsigned run) {
  unsigned size = kFirstAhead;
  while (size < kAheadSamples && 4 * size <= run) size *= 2;
  return size;
}

// The stretch ahead is only taken while no timer runs: then nothing but a
// write (which syncs first) changes what read_status() returns.
bool may_run_ahead(const State& s) { return !s.timer1.running && !s.timer2.running; }

}  // namespace

void ahead_sync(State& s, Ahead& a) {
  if (!a.active) return;
  a.active = false;
  if (a.used == a.size) return;
  a.run -= a.size - a.used;
  state_copy(s, a.base);
  if (a.kept) {
    stretch_hand_back(s, a.used, a.rows);
  } else {
    int16_t scratch[kAheadSamples];
    stretch_generate(s, scratch, a.used, nullptr);
  }
}

void ahead_write(State& s, Ahead& a) {
  ahead_sync(s, a);
  if (a.run) a.first = first_ahead(a.run);  // not again for the next writes of a burst
  a.run = 0;
  a.next = a.first;
  a.streak = 0;
}

void ahead_generate(State& s, Ahead& a, int16_t* out, size_t n) {
  while (n) {
    if (a.active) {
      const size_t k = n < a.size - a.used ? n : a.size - a.used;
      ahead_serve(a, out, k);
      out += k;
      n -= k;
      continue;
    }
    if (n >= kShortCall || !may_run_ahead(s) || a.streak < kDirectCalls) {
      if (n < kShortCall && a.streak < kDirectCalls) ++a.streak;
      stretch_generate(s, out, n, nullptr);
      return;
    }
    unsigned size = a.next;
    if (a.next < kAheadSamples) a.next *= 2;
    state_copy(a.base, s);
    const size_t kept = stretch_kept(s, a.out, size, a.rows);
    a.kept = kept != 0;
    if (kept) {
      size = unsigned(kept);
    } else {
      stretch_generate(s, a.out, size, nullptr);
    }
    a.run = a.run + size < kRunKept ? a.run + size : kRunKept;  // never below size, which a rollback takes off
    a.size = size;
    a.used = 0;
    a.active = true;
  }
}

}  // namespace velda::chip::detail

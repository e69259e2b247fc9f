#include "chip/registers.h"

#include "chip/blocks.h"
#include "chip/timers.h"

namespace velda::chip::detail {
namespace {

// ------------------------------------------------ when a write reaches a slot ---
//
// The data strobe comes in the middle of the die's pass over its slots, and
// each kind of register is taken up at its own point of the pass: in frames
// after the strobe's frame, these are when each slot first uses the new value.

// Operator registers 20h-95h and E0h-F5h: slots 0-8 in frame n + 2, 9-17 in n + 1.
constexpr uint32_t operator_arrival(int slot) { return slot < 9 ? 2 : 1; }
// Channel registers A0h-B8h, the connection bit of C0h and 08h: slots 0-2 in
// frame n + 2, the others in n + 1.
constexpr uint32_t channel_arrival(int slot) { return slot < 3 ? 2 : 1; }
// The feedback bits of C0h: channels 0-5 in frame n + 2, channels 6-8 in n + 1.
constexpr uint32_t feedback_arrival(int slot) { return channel_of(slot) < 6 ? 2 : 1; }
// BDh is latched as its strobe arrives: slots 8-17 use it in frame n already,
// slots 0-7 from n + 1.
constexpr uint32_t rhythm_arrival(int slot) { return slot < 8 ? 1 : 0; }

uint32_t arrival(WriteKind kind, int slot) {
  switch (kind) {
    case kOperatorWrite: return operator_arrival(slot);
    case kChannelWrite:
    case kNoteSelectWrite: return channel_arrival(slot);
    case kFeedbackWrite: return feedback_arrival(slot);
    case kRhythmWrite: return rhythm_arrival(slot);
  }
  return 0;
}

// ------------------------------------------------------ a slot's own view ---

// SL = 15 is the bottom of the range: 93 dB, not 45 dB.
constexpr uint8_t sustain_level(uint8_t sl) { return sl == 15 ? 31 : sl; }

// Operators keyed by the five drum bits of BDh in rhythm mode, by slot.
constexpr uint8_t drum_bit(int slot) {
  switch (slot) {
    case 12:
    case 15: return 0x10;  // bass drum
    case 16: return 0x08;  // snare drum
    case 14: return 0x04;  // tom-tom
    case 17: return 0x02;  // top cymbal
    case 13: return 0x01;  // hi-hat
    default: return 0;
  }
}

// The values a slot derives from its view: TL with key scale level, the key
// scale rate offset, and its key.
void operator_update_derived(Operator& o, int slot) {
  // Key scale level: the ROM value at block 8, less 6 dB per octave below it.
  int ksl = (kKslRom[o.fnum >> 6] << 2) - ((8 - o.block) << 5);
  if (ksl < 0) ksl = 0;
  o.base_att = uint16_t((o.tl << 2) + (ksl >> kKslShift[o.ksl]));
  // Key scale rate value: block and one F-number bit, bit 9 or (note select)
  // bit 8.
  const uint8_t ksv = uint8_t((o.block << 1) | ((o.fnum >> (o.note_select ? 8 : 9)) & 1));
  o.ks = o.ksr ? ksv : uint8_t(ksv >> 2);
  const bool drum = (o.rhythm & kRhythmOn) && (o.rhythm & drum_bit(slot));
  o.key = uint8_t((o.key & kKeyCsm) | (o.key_on ? kKeyChannel : 0) | (drum ? kKeyDrum : 0));
}

void operator_take(Operator& o, uint8_t reg, uint8_t v) {
  switch (reg & 0xe0) {
    case 0x20:
      o.am = v & 0x80;
      o.vib = v & 0x40;
      o.sustained = v & 0x20;
      o.ksr = v & 0x10;
      o.mult = v & 0x0f;
      break;
    case 0x40:
      o.ksl = v >> 6;
      o.tl = v & 0x3f;
      break;
    case 0x60:
      o.ar = v >> 4;
      o.dr = v & 0x0f;
      break;
    case 0x80:
      o.sl = sustain_level(v >> 4);
      o.rr = v & 0x0f;
      break;
    case 0xe0:
      o.wave = v & 0x03;
      break;
  }
}

void channel_take(Operator& o, uint8_t reg, uint8_t v) {
  switch (reg & 0xf0) {
    case 0xa0:
      o.fnum = uint16_t((o.fnum & 0x300) | v);
      break;
    case 0xb0:
      o.fnum = uint16_t((o.fnum & 0xff) | ((v & 0x03) << 8));
      o.block = (v >> 2) & 0x07;
      o.key_on = v & 0x20;
      break;
    case 0xc0:
      o.additive = v & 0x01;
      break;
  }
}

void slot_take(Operator& o, int slot, const PendingWrite& w) {
  switch (w.kind) {
    case kOperatorWrite: operator_take(o, w.reg, w.value); break;
    case kChannelWrite: channel_take(o, w.reg, w.value); break;
    case kFeedbackWrite: o.feedback = (w.value >> 1) & 0x07; break;
    case kNoteSelectWrite: o.note_select = w.value & 0x40; break;
    case kRhythmWrite: o.rhythm = w.value; break;
  }
  operator_update_derived(o, slot);
  o.env_key = 0;  // the envelope's course may change
}

// ----------------------------------------------------------- the queue ---

// Every slot takes a write at once: for a queue overrun, which no real bus
// can make (writes come at least 12 master clocks apart).
void arrive_all(State& s, const PendingWrite& w) {
  for (int k = 0; k < kOperators; ++k) {
    if (w.slots & (1u << k)) slot_take(s.op[k], k, w);
  }
}

void queue(State& s, WriteKind kind, uint32_t slots, uint8_t reg, uint8_t v) {
  if (s.pending_count == kPendingWrites) {
    arrive_all(s, s.pending[0]);
    for (int i = 1; i < s.pending_count; ++i) s.pending[i - 1] = s.pending[i];
    --s.pending_count;
  }
  s.pending[s.pending_count++] = PendingWrite{s.frame + 1, slots, kind, reg, v};
}

constexpr uint32_t kAllSlots = (1u << kOperators) - 1;

uint32_t channel_slots(int c) { return (1u << modulator_of(c)) | (1u << carrier_of(c)); }

}  // namespace

int operator_for_offset(uint8_t offset) {
  if (offset >= 0x16 || (offset & 7) >= 6) return -1;
  return (offset >> 3) * 6 + (offset & 7);
}

void writes_arrive(State& s, uint32_t f) {
  int kept = 0;
  for (int i = 0; i < s.pending_count; ++i) {
    PendingWrite w = s.pending[i];
    for (uint32_t left = w.slots; left;) {
      const int k = __builtin_ctz(left);
      left &= left - 1;
      if (int32_t(f - w.frame) >= int32_t(arrival(w.kind, k))) {
        slot_take(s.op[k], k, w);
        w.slots &= ~(1u << k);
      }
    }
    if (w.slots) s.pending[kept++] = w;
  }
  s.pending_count = kept;
}

WritesAhead writes_ahead(const State& s) {
  WritesAhead a;
  for (int i = 0; i < s.pending_count; ++i) {
    const PendingWrite& w = s.pending[i];
    a.slots |= w.slots;
    if (w.kind == kRhythmWrite || w.kind == kNoteSelectWrite) a.reshapes = true;
    for (uint32_t left = w.slots; left; left &= left - 1) {
      const int k = __builtin_ctz(left);
      const uint32_t frames = w.frame + arrival(w.kind, k) - s.frame + 1;
      if (frames > a.frames) a.frames = frames;
      if (frames == 1) continue;  // taken in frame s.frame: the stretch has it from its start
      const bool shape = w.kind == kFeedbackWrite || (w.kind == kChannelWrite && (w.reg & 0xf0) == 0xc0) ||
                         (w.kind == kOperatorWrite && (w.reg & 0xe0) == 0xe0 && is_modulator(k));
      if (shape) a.reshapes = true;
    }
  }
  return a;
}

void registers_write(State& s, uint8_t reg, uint8_t v) {
  const uint8_t group = reg & 0xe0;
  if (group == 0x20 || group == 0x40 || group == 0x60 || group == 0x80 || group == 0xe0) {
    const int slot = operator_for_offset(reg & 0x1f);
    if (slot < 0) return;
    // Clearing 01h bit 5 blocks waveform writes; the waveforms already
    // selected play on.
    if (group == 0xe0 && !s.wave_select) return;
    queue(s, kOperatorWrite, 1u << slot, reg, v);
    return;
  }
  if ((reg >= 0xa0 && reg <= 0xa8) || (reg >= 0xb0 && reg <= 0xb8) || (reg >= 0xc0 && reg <= 0xc8)) {
    const int c = reg & 0x0f;
    queue(s, kChannelWrite, channel_slots(c), reg, v);
    if ((reg & 0xf0) == 0xc0) queue(s, kFeedbackWrite, 1u << modulator_of(c), reg, v);
    return;
  }
  switch (reg) {
    case 0x01:
      s.test = v & 0xdf;
      s.wave_select = v & 0x20;
      break;
    case 0x02:
    case 0x03:
    case 0x04:
      timers_write(s, reg, v);
      break;
    case 0x08:
      s.csm = v & 0x80;
      queue(s, kNoteSelectWrite, kAllSlots, reg, v);
      break;
    case 0xbd:
      s.rhythm = v;
      queue(s, kRhythmWrite, kAllSlots, reg, v);
      break;
    default:
      break;  // addresses nothing
  }
}

void registers_reset(State& s) {
  State r;
  r.tab = s.tab;
  r.frame = s.frame;
  r.vib_clock = s.vib_clock;
  r.trem_clock = s.trem_clock;
  r.tremolo_pos = s.tremolo_pos;
  r.tremolo_cleared = true;
  r.timer_clock = s.timer_clock;
  r.noise = s.noise;
  r.noise_behind = s.noise_behind;
  r.eg_clock = kEnvelopeClockAtTimeZero;
  s = r;
  for (int k = 0; k < kOperators; ++k) operator_update_derived(s.op[k], k);
}

void registers_power_on(State& s) {
  const Tables* tab = s.tab;
  s = State{};
  s.tab = tab;
  s.vib_clock = kVibratoClockAtTimeZero;
  s.trem_clock = kTremoloClockAtTimeZero;
  s.timer_clock = kTimerClockAtTimeZero;
  for (uint32_t i = 0; i < kNoiseStepsAtTimeZero; ++i) s.noise = noise_step(s.noise);
  s.eg_clock = kEnvelopeClockAtTimeZero;
  for (int k = 0; k < kOperators; ++k) operator_update_derived(s.op[k], k);
}

}  // namespace velda::chip::detail

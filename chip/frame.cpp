// The die's frame: the definition of the chip, one output word at a time.
//
// Each frame the die passes once over its 18 operator slots, in the order of
// their register offsets (00h-05h, 08h-0Dh, 10h-15h): slots 0-2 are the
// modulators of channels 0-2, 3-5 their carriers, and so on. Before a slot
// runs it takes the register writes that reach it in this frame
// (registers.cpp); then its envelope, phase and operator stage run, and its
// output joins the output word. The fast paths (stretch.cpp) are checked
// against this, sample for sample.
#include "chip/frame.h"

#include "chip/blocks.h"
#include "chip/envelope_rows.h"
#include "chip/registers.h"
#include "chip/timers.h"

namespace velda::chip::detail {
namespace {

FrameClock frame_clock(State& s, bool drums) {
  FrameClock x;
  x.eg = envelope_clock(s.eg_clock);
  x.eg_clock = s.eg_clock;
  x.eg_base = envelope_counter_base(s.eg_clock);
  x.tremolo[0] = s.tremolo_cleared ? 0 : tremolo_value(s.tremolo_pos, false);
  x.tremolo[1] = s.tremolo_cleared ? 0 : tremolo_value(s.tremolo_pos, true);
  x.vib_pos = vibrato_position(s.vib_clock);
  x.noise = drums ? noise_now(s) : 0;
  return x;
}

// The operator stage: the output from the phase (modulation included),
// stored as the slot's latest; returns what the slot adds to the sum.
[[gnu::always_inline]] inline int slot_output(State& s, Operator& o, const SlotClock& c, unsigned phase, int weight, bool summed) {
  operator_store(o, operator_output(*s.tab, o.wave, phase, c.att));
  if (!summed || !operator_heard(o.stage, c.level)) return 0;
  return weight * o.out;
}

// The connection bit is the modulator's: as its slot sees it, the modulator's
// output goes to the sum (additive) or to its carrier, which is modulated by
// it in this same frame (no delay).
inline int modulation_of(const Operator& mod) { return mod.additive ? 0 : mod.out; }

// A melodic slot: a modulator (with its feedback) or a carrier.
int melodic_slot(State& s, int k, const FrameClock& x) {
  Operator& o = s.op[k];
  const SlotClock c = slot_clock(o, x);
  if (is_modulator(k)) return slot_output(s, o, c, c.phase + feedback_input(o), 1, o.additive);
  return slot_output(s, o, c, c.phase + modulation_of(s.op[k - 3]), 1, true);
}

// Slots 12-17 in rhythm mode: bass drum (12 and 15, the connection bit
// choosing FM or the carrier alone), hi-hat (13), tom-tom (14), snare drum
// (16) and top cymbal (17).
int rhythm_slot(State& s, int k, const FrameClock& x) {
  Operator& o = s.op[k];
  const SlotClock c = slot_clock(o, x);
  switch (k) {
    case 12:  // bass drum modulator: heard only through its carrier
      return slot_output(s, o, c, c.phase + feedback_input(o), 0, false);
    case 13: {  // hi-hat: its phase bits latched for the cymbal mix, and noise
      s.hh_phase = uint16_t(c.phase);
      const unsigned bit = rhythm_phase_bit(s.hh_phase, s.tc_phase);
      return slot_output(s, o, c, hihat_phase(bit, (x.noise >> kHiHatSlot) & 1), kRhythmWeight, true);
    }
    case 14:  // tom-tom: plain phase
      return slot_output(s, o, c, c.phase, kRhythmWeight, true);
    case 15:  // bass drum carrier
      return slot_output(s, o, c, c.phase + modulation_of(s.op[12]), kRhythmWeight, true);
    case 16:  // snare drum: hi-hat phase bit 8 and noise
      return slot_output(s, o, c, snare_phase(s.hh_phase, (x.noise >> kSnareSlot) & 1), kRhythmWeight, true);
    default: {  // top cymbal: its phase bits latched, then the cymbal mix
      s.tc_phase = uint16_t(c.phase);
      return slot_output(s, o, c, cymbal_phase(rhythm_phase_bit(s.hh_phase, s.tc_phase)), kRhythmWeight, true);
    }
  }
}

// The counters that run once a frame, after its slots.
void frame_advance(State& s) {
  noise_run(s, 1);
  timers_clock(s);
  if ((s.trem_clock & kTremoloPeriodMask) == kTremoloPeriodMask) {
    s.tremolo_pos = uint8_t((s.tremolo_pos + 1) % kTremoloPositions);
    s.tremolo_cleared = false;
  }
  ++s.trem_clock;
  ++s.vib_clock;
  s.eg_clock = envelope_clock_advance(s.eg_clock, 1);
  ++s.frame;
}

}  // namespace

void rhythm_slots(State& s, const FrameClock& x, int32_t& early, int32_t& late, int* heard) {
  for (int k = kFirstRhythmSlot; k < kOperators; ++k) {
    const int v = rhythm_slot(s, k, x);
    (k < kFirstLateSlot ? early : late) += v;
    if (heard) heard[k] = v;
  }
}

int32_t frame_run(State& s, Levels* levels) {
  writes_arrive(s, s.frame);
  const bool csm = s.csm_pending && s.csm_frame == s.frame;
  if (csm) {
    for (Operator& o : s.op) o.key |= kKeyCsm;
  }
  const bool drums = s.op[kFirstRhythmSlot].rhythm & kRhythmOn;
  const FrameClock x = frame_clock(s, drums);

  int32_t early = 0, late = 0;
  int heard[kOperators];
  const int melodic = drums ? kFirstRhythmSlot : kOperators;
  for (int k = 0; k < melodic; ++k) {
    const int v = melodic_slot(s, k, x);
    (k < kFirstLateSlot ? early : late) += v;
    heard[k] = v;
  }
  if (drums) rhythm_slots(s, x, early, late, heard);
  if (levels) levels_note(*levels, heard, drums);

  if (csm) {
    for (Operator& o : s.op) o.key &= uint8_t(~kKeyCsm);
    s.csm_pending = false;
  }
  frame_advance(s);
  const int32_t word = early + s.late_sum;
  s.late_sum = late;
  return word;
}

void levels_note(Levels& l, const int* heard, bool drums) {
  const int voices = drums ? 6 : kChannels;
  for (int c = 0; c < voices; ++c) levels_raise(l.channel[c], heard[modulator_of(c)] + heard[carrier_of(c)]);
  if (drums) levels_note_drums(l, heard);
}

void levels_note_drums(Levels& l, const int* heard) {
  levels_raise(l.drum[Levels::kBassDrum], heard[15]);
  levels_raise(l.drum[Levels::kHiHat], heard[13]);
  levels_raise(l.drum[Levels::kTomTom], heard[14]);
  levels_raise(l.drum[Levels::kSnare], heard[16]);
  levels_raise(l.drum[Levels::kCymbal], heard[17]);
}

void frames_generate(State& s, int16_t* out, size_t n, Levels* levels) {
  for (size_t i = 0; i < n; ++i) out[i] = dac_output(frame_run(s, levels));
}

int16_t dac_output(int32_t sum) {
  const int32_t v = sum > 32767 ? 32767 : (sum < -32768 ? -32768 : sum);
  // Exponent: the fewest low bits to drop so the value fits the 10-bit
  // mantissa; the dropped bits are lost (truncation toward minus infinity).
  const uint32_t mag = uint32_t(v ^ (v >> 31));
  const int bits = 32 - __builtin_clz(mag | 1);
  const int drop = bits > 9 ? bits - 9 : 0;
  return int16_t((v >> drop) * (1 << drop));
}

void dac_block(const int32_t* sums, int16_t* out, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_packs_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + i)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + i + 4)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), dac_words(v));
  }
#endif
  for (; i < n; ++i) out[i] = dac_output(sums[i]);
}

}  // namespace velda::chip::detail

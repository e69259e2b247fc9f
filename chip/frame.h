// The die's frame, the definition of the chip (frame.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "chip/blocks.h"
#include "chip/envelope_rows.h"
#include "chip/opl2_state.h"
#include "chip/ym3812.h"

namespace velda::chip::detail {

using Levels = Ym3812::Levels;

// The carriers of channels 6-8 (slots 15-17) reach the output word one frame
// later than the rest: the word of sample k sums slots 0-14 of frame k - 1
// and slots 15-17 of frame k - 2.
constexpr int kFirstLateSlot = 15;
// In rhythm mode slots 12-17 play the drums.
constexpr int kFirstRhythmSlot = 12;

// What every slot of a frame shares.
struct FrameClock {
  EnvelopeClock eg;
  uint32_t eg_clock, eg_base;  // the envelope clock, and the counter's base (it reads (eg_clock >> 1) - eg_base)
  unsigned tremolo[2];  // shallow, deep
  unsigned vib_pos;
  uint32_t noise;  // the noise register at the start of the frame
};

// A slot's envelope and phase for this frame.
struct SlotClock {
  unsigned level;  // the envelope as it stood
  unsigned att;
  unsigned phase;
};

// (An envelope a stretch noted as standing still in this frame is not
// generated: it would change nothing. A chip rendered only frame by frame
// notes nothing.)
[[gnu::always_inline]] inline SlotClock slot_clock(Operator& o, const FrameClock& x) {
  bool restart = false;
  SlotClock c;
  c.level = o.level;
  const unsigned tremolo = x.tremolo[(o.rhythm & kDeepTremolo) ? 1 : 0];
  if (envelope_noted_still(o, x.eg_clock, x.eg_base, 1)) {
    c.att = envelope_attenuation(o, tremolo);
  } else {
    c.att = envelope_generate(o, tremolo, x.eg, restart);
  }
  c.phase = phase_generate(o, x.vib_pos, restart);
  return c;
}

// Slots 12-17 of a frame in rhythm mode, their contributions added to the
// word (early) or to the next one (late), and noted in heard[] if given.
void rhythm_slots(State& s, const FrameClock& x, int32_t& early, int32_t& late, int* heard);

// Runs frame s.frame: every slot once, in the die's order. Returns the output
// word it completes (the sum before the DAC).
int32_t frame_run(State& s, Levels* levels);
// n output samples, one frame each: the definition the fast paths are
// checked against.
void frames_generate(State& s, int16_t* out, size_t n, Levels* levels);
// Raises the level tap's entries by one frame's contributions to the sum,
// by slot (`drums`: slots 12-17 play the drums).
void levels_note(Levels& l, const int* heard, bool drums);
// The drums' part of it: slots 12-17 of heard[].
void levels_note_drums(Levels& l, const int* heard);
// Raises a peak to the magnitude of v (held at 0xffff).
inline void levels_raise(uint16_t& peak, int v) {
  const int mag = v < 0 ? -v : v;
  if (mag > peak) peak = uint16_t(mag > 0xffff ? 0xffff : mag);
}

// The output stage: the word clipped to 16 bits and passed through the
// YM3014B's floating-point input, a 10-bit mantissa and 3-bit exponent.
int16_t dac_output(int32_t sum);
// The same for n words.
void dac_block(const int32_t* sums, int16_t* out, size_t n);
#if defined(__SSE2__)
// The same for eight words, already clipped to 16 bits (as packing them
// does): the bits dropped cleared, which is what the shift right and back
// does. The magnitude's top bit smeared down marks them: one dropped for
// each bit of the smear from bit 9 on.
inline __m128i dac_words(__m128i v) {
  __m128i m = _mm_xor_si128(v, _mm_srai_epi16(v, 15));
  m = _mm_or_si128(m, _mm_srli_epi16(m, 1));
  m = _mm_or_si128(m, _mm_srli_epi16(m, 2));
  m = _mm_or_si128(m, _mm_srli_epi16(m, 4));
  m = _mm_or_si128(m, _mm_srli_epi16(m, 8));
  return _mm_andnot_si128(_mm_srli_epi16(m, 9), v);
}
#endif

}  // namespace velda::chip::detail

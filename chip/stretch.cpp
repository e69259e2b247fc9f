// The fast path: stretches of frames between register writes.
#include "chip/stretch.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#include "chip/blocks.h"
#include "chip/envelope_rows.h"
#include "chip/operator_lanes.h"
#include "chip/registers.h"
#include "chip/timers.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velda::chip::detail {
namespace {

// The same chip as the frame (frame.cpp), rendered a stretch of frames at a
// time. In a stretch the slots' views stand still; no key-on is taken in it,
// the phase increments change only at the vibrato's step (a stretch crosses
// at most one), and it never crosses the envelope counter's skipped count.
// A stretch may start while writes are still on their way to the slots of a
// few channels: those channels' first frames, up to where every write has
// reached them and their key-ons are taken, go frame by frame as the inputs
// of their rows (the lead-in), the rest of their rows as any other's.
// Each envelope is advanced only in the frames where it can change; each
// operator is rendered over the whole stretch: its per-frame inputs first
// (phase, modulation, attenuation; AVX2 where the processor has it), then
// its table reads. Only the modulators with feedback must go one frame after
// another, and they all go side by side in one pass. The result is the same,
// sample for sample, as frame_run.

constexpr unsigned kBlock = 1024;
static_assert(kBlock <= (1u << kVibratoShift), "a block crosses at most one vibrato step");

// A modulator with feedback gets its inputs for one sample packed in a
// 32-bit word, so its chain reads one word a sample: the attenuation times 8
// shifted left by 20 (a multiple of 8: its bits start at 23), and below it
// the chain's index into t.wave_chain (its waveform's five periods, the
// phase in the middle one), shifted left by the feedback shift. The feedback
// moves the index by at most two periods either way, so the index needs no
// wrap, and the sum never reaches the attenuation's bits (the index has 15
// bits, the shift is at most 8).
constexpr unsigned kPackedAttShift = 20;
inline uint32_t chain_index(unsigned wave, unsigned phase10) { return (wave * 5 + kChainPeriod) * 1024 + phase10; }
inline uint32_t packed_input(unsigned att8, unsigned wave, unsigned phase10, unsigned shift) {
  return (uint32_t(att8) << kPackedAttShift) | (chain_index(wave, phase10) << shift);
}

// A modulator over the block: its packed inputs (with feedback) and its
// outputs, [0] and [1] its last two before the block, [i + 2] that of sample i.
struct ModulatorRows {
  uint32_t in[kBlock];
  int16_t out[kBlock + 2];
};

constexpr unsigned kFillPad = kAttRowPad;

// A carrier: the index of each sample into the four waveforms (waveform x
// 1024 + phase, modulation included) and its attenuation row, which the
// envelope writes here (with the fill's padding).
// (A carrier heard a frame late has its rows one entry on: entry i + 1 is
// frame i, entry 0 adds nothing.)
// With a level tap, out holds the outputs the lookups make, as the mix adds
// them (0 where muted).
struct LookupRows {
  uint16_t wave_index[kBlock + 1];
  uint16_t att8[kBlock + 1 + kFillPad];
  int16_t out[kBlock + 1];
};

struct BlockBuffers {
  ModulatorRows mod[kChannels];  // modulators with feedback in chain order, those without from the end
  LookupRows look[kChannels];    // carriers in the order they are rendered
  // The attenuation fill may write up to kFillPad entries past the block
  // (reading as far into the tremolo row).
  uint16_t trem8[kBlock + kFillPad];  // each frame's tremolo, times 8
  // Each operator's attenuation row: a modulator's in mod_att8, a carrier's
  // in its lookup rows.
  uint16_t* att8[kOperators];
  uint16_t mod_att8[kChannels][kBlock + kFillPad];
  uint16_t plain_index[kBlock];  // a modulator without feedback: its waveform indices
  // The output words: mix[i] is that of the stretch's frame i; the carriers
  // of channels 6-8 add into mix[i + 1], and mix[n] carries on to the next.
  int32_t mix[kBlock + 1];
  // The modulators heard in the additive connection: their outputs and
  // attenuation rows, added to the mix as the words go out.
  const int16_t* heard[kChannels];
  const uint16_t* heard_att8[kChannels];
  int heard_count;
};

// The input passes fill n entries of their row; `room`, the entries the row
// has from there (and its sources can be read to), lets the AVX2 passes
// write their last run of eight or sixteen whole, past n, rather than finish
// entry by entry. (Where a phase course has two runs, the second writes over
// what the first put past its end.)
using ChainInputs = void (*)(uint32_t* in, const uint16_t* att8, uint32_t ph0, uint32_t inc, unsigned wave,
                             unsigned shift, unsigned n, unsigned room);
void chain_inputs_scalar(uint32_t* in, const uint16_t* att8, uint32_t ph0, uint32_t inc, unsigned wave, unsigned shift,
                         unsigned n, unsigned room = 0);
using LookupInputs = void (*)(uint16_t* wave_index, uint32_t ph0, uint32_t inc, unsigned wave, const int16_t* mod,
                              unsigned n, unsigned room);
void lookup_inputs_scalar(uint16_t* wave_index, uint32_t ph0, uint32_t inc, unsigned wave, const int16_t* mod,
                          unsigned n, unsigned room = 0);

// Adds the outputs of `count` operators (v[k], with their attenuation rows
// att8[k]) into the mix where they are heard, in one pass over it.
void mix_add_scalar(int32_t* mix, const int16_t* const* v, const uint16_t* const* att8, int count, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    int32_t sum = mix[i];
    for (int k = 0; k < count; ++k) sum += (att8[k][i] & kMuted) ? 0 : v[k][i];
    mix[i] = sum;
  }
}

// ------------------------------------------------------------------ AVX2 ---
//
// The attenuation fill and the output stage, eight or sixteen samples at a
// time. (The table lookups stay scalar: on the machines we measured, vector
// gathers were slower than plain loads.)

bool kernel_avx2() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

#if defined(__x86_64__) && defined(__GNUC__)

// Eight samples at a time, in order, in 32-bit lanes: the phase counters
// are kept shifted left by 13, so the 10-bit phase is their top 10 bits,
// brought down to the feedback shift; the attenuations are widened as they
// are loaded, and shifting them into place drops kMuted (bit 14) and every
// bit above the attenuation's twelve.
__attribute__((target("avx2"))) void chain_inputs_avx2(uint32_t* in, const uint16_t* att8, uint32_t ph0, uint32_t inc,
                                                      unsigned wave, unsigned shift, unsigned n, unsigned room) {
  unsigned i = 0;
  const __m256i step = _mm256_set1_epi32(int(inc << 13));
  __m256i ph = _mm256_add_epi32(_mm256_set1_epi32(int(ph0 << 13)),
                                _mm256_mullo_epi32(step, _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
  const __m256i step8 = _mm256_slli_epi32(step, 3);
  const __m128i down = _mm_cvtsi32_si128(int(22 - shift));
  const __m256i phase_mask = _mm256_set1_epi32(int(0x3ffu << shift));
  const __m256i index_base = _mm256_set1_epi32(int(chain_index(wave, 0) << shift));
  static_assert((kLevelMax << 3) < (1u << (32 - kPackedAttShift)) && (uint64_t(kMuted) << kPackedAttShift) >> 32 != 0,
                "the attenuation fits, the flag is shifted out");
  const unsigned end = ((n + 7) & ~7u) <= room ? n : (n & ~7u);
  for (; i < end; i += 8) {
    const __m256i a = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(att8 + i)));
    const __m256i v = _mm256_or_si256(
        _mm256_add_epi32(_mm256_and_si256(_mm256_srl_epi32(ph, down), phase_mask), index_base),
        _mm256_slli_epi32(a, kPackedAttShift));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(in + i), v);
    ph = _mm256_add_epi32(ph, step8);
  }
  if (i < n) chain_inputs_scalar(in + i, att8 + i, ph0 + i * inc, inc, wave, shift, n - i);
}

// Sixteen samples at a time in 16-bit lanes. Each lane keeps its phase
// counter shifted right by 3, so the 10-bit phase is its top 10 bits; sixteen
// samples on, the counter has moved by 16 x inc, a multiple of 8, so the
// shifted counter moves by exactly 2 x inc (in 16 bits, as it wraps).
__attribute__((target("avx2"))) void lookup_inputs_avx2(uint16_t* wave_index, uint32_t ph0, uint32_t inc, unsigned wave,
                                                       const int16_t* mod, unsigned n, unsigned room) {
  unsigned i = 0;
  const unsigned end = ((n + 15) & ~15u) <= room ? n : (n & ~15u);
  alignas(32) uint16_t first[16];
  for (unsigned k = 0; k < 16; ++k) first[k] = uint16_t((ph0 + k * inc) >> 3);
  __m256i ph = _mm256_load_si256(reinterpret_cast<const __m256i*>(first));
  const __m256i step16 = _mm256_set1_epi16(int16_t(2 * inc));
  const __m256i wave_bits = _mm256_set1_epi16(int16_t(wave << 10));
  if (mod) {
    const __m256i mask10 = _mm256_set1_epi16(0x3ff);
    for (; i < end; i += 16) {
      __m256i p = _mm256_add_epi16(_mm256_srli_epi16(ph, 6), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mod + i)));
      p = _mm256_or_si256(_mm256_and_si256(p, mask10), wave_bits);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(wave_index + i), p);
      ph = _mm256_add_epi16(ph, step16);
    }
  } else {
    for (; i < end; i += 16) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(wave_index + i), _mm256_or_si256(_mm256_srli_epi16(ph, 6), wave_bits));
      ph = _mm256_add_epi16(ph, step16);
    }
  }
  if (i < n) lookup_inputs_scalar(wave_index + i, ph0 + i * inc, inc, wave, mod ? mod + i : nullptr, n - i);
}

// dac_words for sixteen words.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256i dac_words_avx2(__m256i v) {
  __m256i m = _mm256_xor_si256(v, _mm256_srai_epi16(v, 15));
  m = _mm256_or_si256(m, _mm256_srli_epi16(m, 1));
  m = _mm256_or_si256(m, _mm256_srli_epi16(m, 2));
  m = _mm256_or_si256(m, _mm256_srli_epi16(m, 4));
  m = _mm256_or_si256(m, _mm256_srli_epi16(m, 8));
  return _mm256_andnot_si256(_mm256_srli_epi16(m, 9), v);
}

// Sixteen output words of a stretch from word i: the mix, with the outputs
// of `count` operators (v[k], attenuation rows att8[k]) added where they are
// heard, through the DAC. An operator's output has 13 bits, so seven of them
// add up in 16-bit lanes.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline void mix_dac_words16(
    const int32_t* mix, const int16_t* const* v, const uint16_t* const* att8, int count, int16_t* out, unsigned i) {
  constexpr int kSummed = 7;
  __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mix + i));
  __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mix + i + 8));
  for (int g = 0; g < count; g += kSummed) {
    __m256i sum = _mm256_setzero_si256();
    for (int k = g; k < count && k < g + kSummed; ++k) {
      // kMuted moved up to the sign bit, spread over the lane.
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(att8[k] + i));
      const __m256i muted = _mm256_srai_epi16(_mm256_slli_epi16(a, 1), 15);
      sum = _mm256_add_epi16(
          sum, _mm256_andnot_si256(muted, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v[k] + i))));
    }
    lo = _mm256_add_epi32(lo, _mm256_cvtepi16_epi32(_mm256_castsi256_si128(sum)));
    hi = _mm256_add_epi32(hi, _mm256_cvtepi16_epi32(_mm256_extracti128_si256(sum, 1)));
  }
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xd8);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), dac_words_avx2(words));
}

// The output words of a stretch, sixteen at a time.
__attribute__((target("avx2"))) void mix_dac_avx2(const int32_t* mix, const int16_t* const* v,
                                                 const uint16_t* const* att8, int count, int16_t* out, unsigned n) {
  unsigned i = 0;
  for (; i + 16 <= n; i += 16) mix_dac_words16(mix, v, att8, count, out, i);
  // The last few words as the sixteen that end the stretch: the ones made
  // already are made again, the same (nothing here is written but out).
  if (i < n && n >= 16) {
    mix_dac_words16(mix, v, att8, count, out, n - 16);
    return;
  }
  if (i < n) {
    int32_t rest[16];
    const int16_t* v_rest[kChannels];
    const uint16_t* att8_rest[kChannels];
    for (int k = 0; k < count; ++k) {
      v_rest[k] = v[k] + i;
      att8_rest[k] = att8[k] + i;
    }
    for (unsigned j = i; j < n; ++j) rest[j - i] = mix[j];
    mix_add_scalar(rest, v_rest, att8_rest, count, n - i);
    dac_block(rest, out + i, n - i);
  }
}

#else

void mix_dac_avx2(const int32_t* mix, const int16_t* const* v, const uint16_t* const* att8, int count, int16_t* out,
                  unsigned n) {
  int32_t words[kBlock];
  std::memcpy(words, mix, n * sizeof(words[0]));
  mix_add_scalar(words, v, att8, count, n);
  dac_block(words, out, n);
}

void chain_inputs_avx2(uint32_t* in, const uint16_t* att8, uint32_t ph0, uint32_t inc, unsigned wave, unsigned shift,
                       unsigned n, unsigned) {
  chain_inputs_scalar(in, att8, ph0, inc, wave, shift, n);
}

void lookup_inputs_avx2(uint16_t* wave_index, uint32_t ph0, uint32_t inc, unsigned wave, const int16_t* mod,
                        unsigned n, unsigned) {
  lookup_inputs_scalar(wave_index, ph0, inc, wave, mod, n);
}

#endif

// ------------------------------------------------------------ operators ---
//
// Over a block, an operator's phase advances by a fixed step, so its phase and
// attenuation for every sample are worked out first (the carrier's with its
// modulation); then the table lookups run over them. Only a modulator with
// feedback waits for its own outputs.

void chain_inputs_scalar(uint32_t* in, const uint16_t* att8, uint32_t ph0, uint32_t inc, unsigned wave, unsigned shift,
                         unsigned n, unsigned) {
  for (unsigned i = 0; i < n; ++i) in[i] = packed_input(att8[i] & kAttMask, wave, ((ph0 + i * inc) >> 9) & 0x3ff, shift);
}

// The waveform indices: the phase plus `mod` (a modulator's outputs; null
// where none modulates).
void lookup_inputs_scalar(uint16_t* wave_index, uint32_t ph0, uint32_t inc, unsigned wave, const int16_t* mod,
                          unsigned n, unsigned) {
  for (unsigned i = 0; i < n; ++i) {
    const uint32_t phase = (ph0 + i * inc) >> 9;
    const unsigned m = mod ? unsigned(mod[i]) : 0;
    wave_index[i] = uint16_t((wave << 10) | ((phase + m) & 0x3ff));
  }
}

// The operator stage from an index into the four waveforms (t.wave_log as
// one table) and an attenuation.
inline int wave_lookup(const Tables& t, unsigned wave_index, unsigned att8) {
  // Through a pointer to the first row: indexing wave_log[0] itself past its
  // 1024 entries is out of bounds, whatever lies after it.
  const uint16_t* waves = &t.wave_log[0][0];
  return t.operator_out[waves[wave_index] + att8];
}

// A modulator's outputs, heard or not, from its waveform indices and
// attenuation row, into dst.
void operator_outputs(const Tables& t, const uint16_t* wave_index, const uint16_t* att8, int16_t* dst, unsigned n) {
  for (unsigned i = 0; i < n; ++i) dst[i] = int16_t(wave_lookup(t, wave_index[i], att8[i] & kAttMask));
}

// Makes the compiler work a value out where it stands, rather than fold it
// into the expression that uses it: the feedback chain is kept to the steps
// that need the output before. (For the operator lanes' table pointer, once
// a round: their tables are read where they are used, not copied to the
// stack.)
template <typename T>
inline void settle(T& v) {
#if defined(__GNUC__)
  __asm__("" : "+r"(v));
#else
  (void)v;
#endif
}

#if defined(__x86_64__) && defined(__GNUC__)
// A modulator's outputs (operator_outputs) through the operator lanes,
// sixteen at a time, the last sixteen whole (dst has the room: the
// modulator's row).
__attribute__((target("avx2"))) void operator_outputs_lanes(const Tables&, const uint16_t* wave_index,
                                                           const uint16_t* att8, int16_t* dst, unsigned n) {
  OperatorLanes lanes;
  const __m256i mask = _mm256_set1_epi16(int16_t(kAttMask));
  for (unsigned i = 0; i < n; i += 16) {
    settle(lanes.r);
    const __m256i a = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(att8 + i)), mask);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        lanes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(wave_index + i)), a));
  }
}
#else
void operator_outputs_lanes(const Tables& t, const uint16_t* wave_index, const uint16_t* att8, int16_t* dst,
                            unsigned n) {
  operator_outputs(t, wave_index, att8, dst, n);
}
#endif

// Feedback: a modulator whose packed inputs hold its index shifted left by
// the feedback shift, so adding its last two outputs and shifting right gives
// index + feedback exactly.
struct FeedbackChain {
  unsigned shift;
};

// One step of a chain: `older` is the output two samples back, `newer` the
// last one, which is what it waits for. The attenuation is added to the
// table's address beforehand, and the older output to the input.
inline int feedback_step(const Tables& t, const FeedbackChain& c, uint32_t in, int older, int newer) {
  uint32_t partial = in + uint32_t(older);
  settle(partial);
  const int16_t* row = t.operator_out + ((in >> kPackedAttShift) & ~7u);
  settle(row);
  const uint16_t* waves = &t.wave_chain[0][0];
  return row[waves[((partial + uint32_t(newer)) >> c.shift) & 0x7fff]];
}

#if defined(__x86_64__) && defined(__GNUC__)
// feedback_step for chain k of rows `mod`, sample i, written out for x86
// with BMI1, as the compiler did not keep it lean: the shift and the 15-bit
// mask are one extract (bextr, its control start = shift, length 15); both
// tables are reached from the one base t and every chain's rows from the one
// base mod (chain k's at a fixed offset), so a step needs no per-chain
// pointer; the older output is read from the row, not carried through the
// stack; the attenuation goes into the output table's address off the
// chain's path.
template <int k>
[[gnu::always_inline]] inline void feedback_step_x86(const Tables& t, const ModulatorRows* mod, size_t i, uint32_t ctrl,
                                                     int& last) {
  uint32_t x, a, older;
  __asm__ volatile(
      "movl %c[in](%[mod],%[i],4), %[x]\n\t"
      "movl %[x], %[a]\n\t"
      "shrl $19, %[a]\n\t"
      "andl $-16, %[a]\n\t"
      "addq %[t], %q[a]\n\t"
      "movswl %c[old](%[mod],%[i],2), %[older]\n\t"
      "addl %[older], %[x]\n\t"
      "addl %[last], %[x]\n\t"
      "bextrl %[ctrl], %[x], %[x]\n\t"
      "movzwl %c[wave](%[t],%q[x],2), %[x]\n\t"
      "movswl %c[out](%q[a],%q[x],2), %[last]\n\t"
      "movw %w[last], %c[next](%[mod],%[i],2)"
      : [last] "+r"(last), [x] "=&r"(x), [a] "=&r"(a), [older] "=&r"(older)
      : [mod] "r"(mod), [i] "r"(i), [t] "r"(&t), [ctrl] "r"(ctrl),
        [in] "i"(k * sizeof(ModulatorRows) + offsetof(ModulatorRows, in)),
        [old] "i"(k * sizeof(ModulatorRows) + offsetof(ModulatorRows, out)),
        [next] "i"(k * sizeof(ModulatorRows) + offsetof(ModulatorRows, out) + 4),
        [wave] "i"(offsetof(Tables, wave_chain)), [out] "i"(offsetof(Tables, operator_out))
      : "memory");
}
// A carrier's lookup for sample i of rows look[j], as wave_lookup: both
// tables from the base t and every carrier's rows from the base look (row
// j's at a fixed offset), so the pass keeps no register for the waveform
// table nor a pointer of its own for the rows.
template <int j>
inline int carrier_lookup_x86(const Tables& t, const LookupRows* look, size_t i) {
  uint32_t v, a;
  __asm__ volatile(
      "movzwl %c[index](%[look],%[i],2), %[v]\n\t"
      "movzwl %c[att](%[look],%[i],2), %[a]\n\t"
      "movzwl %c[wave](%[t],%q[v],2), %[v]\n\t"
      "addl %[a], %[v]\n\t"
      "movswl %c[out](%[t],%q[v],2), %[v]"
      : [v] "=&r"(v), [a] "=&r"(a)
      : [look] "r"(look), [i] "r"(i), [t] "r"(&t),
        [index] "i"(j * sizeof(LookupRows) + offsetof(LookupRows, wave_index)),
        [att] "i"(j * sizeof(LookupRows) + offsetof(LookupRows, att8)),
        [wave] "i"(offsetof(Tables, wave_log)), [out] "i"(offsetof(Tables, operator_out))
      : "memory");
  return int(v);
}
// The sum of the carriers j... at sample i (kTapped: each output kept in
// its row).
template <bool kTapped, size_t... j>
inline int carrier_lookups_x86([[maybe_unused]] const Tables& t, [[maybe_unused]] LookupRows* look,
                               [[maybe_unused]] size_t i, std::index_sequence<j...>) {
  int sum = 0;
  const auto one = [&](auto jj) {
    const int v = carrier_lookup_x86<int(decltype(jj)::value)>(t, look, i);
    if (kTapped) look[decltype(jj)::value].out[i] = int16_t(v);
    sum += v;
  };
  (one(std::integral_constant<size_t, j>()), ...);
  return sum;
}

#endif

// K modulators with feedback side by side (rows mod[0..K-1]), each a chain
// through its own last two outputs; and alongside them J carriers whose
// modulators are done (rows look[0..J-1]), their lookups filling the time the
// chains wait, summed into the mix. Only a chain's last output, which its
// next step waits for, is kept in a register; the one before is read back
// from its row, off the chain's path. (kTapped: the carriers' outputs are
// kept in their rows too, for the level tap. kX86: the chains' steps as
// feedback_step_x86, the carriers' lookups as carrier_lookup_x86.)
template <int K, int J, bool kTapped, bool kX86>
void channel_pass(const Tables& t, const FeedbackChain* chain, ModulatorRows* mod, LookupRows* look, int32_t* mix,
                  unsigned n) {
  FeedbackChain c[K > 0 ? K : 1];
  uint32_t ctrl[K > 0 ? K : 1];
  int last[K > 0 ? K : 1];  // each chain's last output
#pragma GCC unroll 8
  for (int k = 0; k < K; ++k) {
    c[k] = chain[k];
    ctrl[k] = c[k].shift | 15u << 8;
    last[k] = mod[k].out[1];
  }
  auto carriers = [&](unsigned i) {
    if (J == 0) return;
    int sum = 0;
#pragma GCC unroll 8
    for (int j = 0; j < J; ++j) {
      const int v = wave_lookup(t, look[j].wave_index[i], look[j].att8[i]);
      if (kTapped) look[j].out[i] = int16_t(v);
      sum += v;
    }
    mix[i] += sum;
  };
  if constexpr (kX86) {
#if defined(__x86_64__) && defined(__GNUC__)
    // Each chain's last output in a variable of its own: an array of them
    // the compiler kept on the stack, a store and a load on each chain's path.
    static_assert(K <= 5, "a pass names five chains' outputs");
    int l0 = K > 0 ? last[0] : 0, l1 = K > 1 ? last[1] : 0, l2 = K > 2 ? last[2] : 0, l3 = K > 3 ? last[3] : 0,
        l4 = K > 4 ? last[4] : 0;
    const auto step = [&](auto kk, int& l, size_t i) {
      if constexpr (decltype(kk)::value < K) feedback_step_x86<decltype(kk)::value>(t, mod, i, ctrl[kk], l);
    };
    for (size_t i = 0; i < n; ++i) {
      step(std::integral_constant<int, 0>(), l0, i);
      step(std::integral_constant<int, 1>(), l1, i);
      step(std::integral_constant<int, 2>(), l2, i);
      step(std::integral_constant<int, 3>(), l3, i);
      step(std::integral_constant<int, 4>(), l4, i);
      if constexpr (J > 0) mix[i] += carrier_lookups_x86<kTapped>(t, look, i, std::make_index_sequence<size_t(J)>());
    }
#endif
  } else {
    for (unsigned i = 0; i < n; ++i) {
#pragma GCC unroll 8
      for (int k = 0; k < K; ++k) {
        last[k] = feedback_step(t, c[k], mod[k].in[i], mod[k].out[i], last[k]);
        settle(last[k]);
        mod[k].out[i + 2] = int16_t(last[k]);
      }
      carriers(i);
    }
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The carriers look[0..count-1] over the block, sixteen frames at a time
// through the operator lanes, summed into the mix (in 16-bit lanes, eight
// carriers at most: 8 x 4095 fits). The last sixteen may go past n: their
// rows have the room, and the lanes past n add 0 to the mix. (kTapped: each
// output kept in its row, the last sixteen whole.)
template <bool kTapped>
__attribute__((target("avx2"))) void carrier_lanes(LookupRows* look, int count, int32_t* mix, unsigned n) {
  static_assert(kBlock % 16 == 0, "the last sixteen fit the rows");
  OperatorLanes lanes;
  const __m256i lane = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (unsigned i = 0; i < n; i += 16) {
    for (int g = 0; g < count; g += 8) {
      const int end = count - g < 8 ? count : g + 8;
      __m256i sum = _mm256_setzero_si256();
      for (int j = g; j < end; ++j) {
        settle(lanes.r);
        const __m256i v = lanes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(look[j].wave_index + i)),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(look[j].att8 + i)));
        if (kTapped) _mm256_storeu_si256(reinterpret_cast<__m256i*>(look[j].out + i), v);
        sum = _mm256_add_epi16(sum, v);
      }
      if (i + 16 > n) sum = _mm256_and_si256(sum, _mm256_cmpgt_epi16(_mm256_set1_epi16(int16_t(n - i)), lane));
      __m256i* m = reinterpret_cast<__m256i*>(mix + i);
      _mm256_storeu_si256(m, _mm256_add_epi32(_mm256_loadu_si256(m), _mm256_cvtepi16_epi32(_mm256_castsi256_si128(sum))));
      _mm256_storeu_si256(m + 1, _mm256_add_epi32(_mm256_loadu_si256(m + 1),
                                                  _mm256_cvtepi16_epi32(_mm256_extracti128_si256(sum, 1))));
    }
  }
}
#endif

// Chains and carriers a pass takes at most (measured on a dense stream: five
// and four render a few percent faster than nine and three; with only its
// last output in a register, a chain spills less).
constexpr int kChainGroup = 5;
constexpr int kCarrierGroup = 4;
using ChannelPass = void (*)(const Tables&, const FeedbackChain*, ModulatorRows*, LookupRows*, int32_t*, unsigned);
template <bool kTapped, bool kX86, size_t I>
constexpr ChannelPass pass_entry() {
  constexpr int K = int(I) / (kCarrierGroup + 1), J = int(I) % (kCarrierGroup + 1);
  if constexpr (K + J == 0) {
    return nullptr;
  } else {
    return channel_pass<K, J, kTapped, kX86>;
  }
}
template <bool kTapped, bool kX86, size_t... I>
constexpr std::array<ChannelPass, sizeof...(I)> pass_table(std::index_sequence<I...>) {
  return {pass_entry<kTapped, kX86, I>()...};
}
// kChannelPass<kTapped, kX86>[K * (kCarrierGroup + 1) + J]: K chains side by
// side, and J carriers.
template <bool kTapped, bool kX86>
constexpr auto kChannelPass =
    pass_table<kTapped, kX86>(std::make_index_sequence<(kChainGroup + 1) * (kCarrierGroup + 1)>());

// The processor has BMI1 (bextr, for feedback_step_x86).
bool kernel_bmi() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool has = __builtin_cpu_supports("bmi");
  return has;
#else
  return false;
#endif
}

// The largest and smallest of car[i] + mod[i], the modulator's output only
// where heard (mod null: none), from hi and lo on.
using LevelRange = void (*)(const int16_t* car, const int16_t* mod, const uint16_t* mod_att8, unsigned n, int& hi,
                            int& lo);
void level_range_scalar(const int16_t* car, const int16_t* mod, const uint16_t* mod_att8, unsigned n, int& hi,
                        int& lo) {
  for (unsigned i = 0; i < n; ++i) {
    const int v = car[i] + ((!mod || (mod_att8[i] & kMuted)) ? 0 : mod[i]);
    hi = v > hi ? v : hi;
    lo = v < lo ? v : lo;
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The largest (kMax) or the smallest of 16-bit lanes.
template <bool kMax>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline int lanes_fold(__m256i v) {
  const auto pick = [](__m128i a, __m128i b) { return kMax ? _mm_max_epi16(a, b) : _mm_min_epi16(a, b); };
  __m128i x = pick(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = pick(x, _mm_shuffle_epi32(x, 0x4e));
  x = pick(x, _mm_shuffle_epi32(x, 0xb1));
  x = pick(x, _mm_shufflelo_epi16(x, 0xb1));
  return int16_t(_mm_cvtsi128_si32(x));
}

// Sixteen at a time: an operator's output has 13 bits, two of them fit in 16.
// The last sixteen are those that end the row (the largest and smallest of
// a few frames taken twice are the same).
__attribute__((target("avx2"))) void level_range_avx2(const int16_t* car, const int16_t* mod, const uint16_t* mod_att8,
                                                     unsigned n, int& hi, int& lo) {
  if (n < 16) {
    level_range_scalar(car, mod, mod_att8, n, hi, lo);
    return;
  }
  __m256i vhi = _mm256_set1_epi16(int16_t(hi)), vlo = _mm256_set1_epi16(int16_t(lo));
  const __m256i muted = _mm256_set1_epi16(int16_t(kMuted));
  for (unsigned i = 0;; i += 16) {
    if (i + 16 > n) i = n - 16;
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(car + i));
    if (mod) {
      const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mod + i));
      const __m256i f = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mod_att8 + i)), muted);
      v = _mm256_add_epi16(v, _mm256_andnot_si256(_mm256_cmpeq_epi16(f, muted), m));
    }
    vhi = _mm256_max_epi16(vhi, v);
    vlo = _mm256_min_epi16(vlo, v);
    if (i + 16 == n) break;
  }
  hi = lanes_fold<true>(vhi);
  lo = lanes_fold<false>(vlo);
}
#else
void level_range_avx2(const int16_t* car, const int16_t* mod, const uint16_t* mod_att8, unsigned n, int& hi, int& lo) {
  level_range_scalar(car, mod, mod_att8, n, hi, lo);
}
#endif

// The level tap over a stretch: for each channel and frame, what its heard
// operators add to the sum (the carrier's outputs as its lookups kept them,
// the modulator where additive), its peak raised by the largest magnitude.
// (A silent carrier's lookups are not made: it adds 0 in every frame.)
void melodic_levels(const State& s, unsigned n, const BlockBuffers& b, ModulatorRows* const* mod_rows,
                    const int* look_of, const bool* silent, bool avx2, Levels& levels) {
  static const int16_t kSilentRow[kBlock] = {};
  const LevelRange level_range = avx2 ? level_range_avx2 : level_range_scalar;
  const int melodic = (s.rhythm & kRhythmOn) ? 6 : 9;
  for (int c = 0; c < melodic; ++c) {
    const unsigned late = carrier_of(c) >= kFirstLateSlot ? 1 : 0;
    const int16_t* mod = s.op[modulator_of(c)].additive ? mod_rows[c]->out + 2 : nullptr;
    if (silent[c] && !mod) continue;
    int hi = 0, lo = 0;
    level_range(silent[c] ? kSilentRow : b.look[look_of[c]].out + late, mod, b.att8[modulator_of(c)], n, hi, lo);
    levels_raise(levels.channel[c], hi);
    levels_raise(levels.channel[c], lo);
  }
}

// An operator's phase counter over a stretch from frame `from` on (where it
// reads ph): it moves by inc a frame up to the vibrato's step (the frame
// `step`, which may lie past the stretch), by inc2 from there.
struct PhaseCourse {
  uint32_t ph, inc, inc2;
  unsigned from, step;
  // The counter at frame j (from or later), unmasked.
  uint32_t at(unsigned j) const {
    if (step <= from) return ph + (j - from) * inc2;
    if (j <= step) return ph + (j - from) * inc;
    return ph + (step - from) * inc + (j - step) * inc2;
  }
  // Calls fill(a, b, the counter at a, its step a frame) once for each run
  // of frames with one step in [a, b) (a from or later).
  template <typename Fill>
  void runs(unsigned a, unsigned b, Fill fill) const {
    if (a < step && step < b && inc != inc2) {
      fill(a, step, at(a), inc);
      fill(step, b, at(step), inc2);
    } else {
      fill(a, b, at(a), a < step ? inc : inc2);
    }
  }
};

// The vibrato over a stretch from vibrato clock `clock`: its position, the
// frame where it next steps, and the position from there.
struct VibratoCourse {
  unsigned pos, step, next;
  explicit VibratoCourse(uint32_t clock)
      : pos(vibrato_position(clock)),
        step((1u << kVibratoShift) - (clock & ((1u << kVibratoShift) - 1))),
        next(vibrato_position(clock + step)) {}
  // An operator's phase over the stretch's n frames, from frame `from`.
  PhaseCourse of(const Operator& o, unsigned from, unsigned n) const {
    const uint32_t inc = phase_increment(o, pos);
    return PhaseCourse{o.phase, inc, step < n ? phase_increment(o, next) : inc, from, step};
  }
};

// The channels whose writes are still on their way when a stretch starts:
// their first `frames` frames, slot by slot as the frame runs them, kept as
// the rows' first entries (each slot's waveform index before modulation, and
// its attenuation row entry).
constexpr unsigned kLeadInMost = 4;  // a write made now reaches its last slots three frames on
struct LeadIn {
  uint32_t channels = 0;
  unsigned frames = 0;
  uint16_t index[kOperators][kLeadInMost];
  uint16_t att8[kOperators][kLeadInMost];
};

inline uint32_t slots_of(uint32_t channels) {
  uint32_t slots = 0;
  for (uint32_t left = channels; left; left &= left - 1) {
    const int c = __builtin_ctz(left);
    slots |= (1u << modulator_of(c)) | (1u << carrier_of(c));
  }
  return slots;
}

inline bool key_on_pending(const Operator& o) { return o.key && o.stage == kRelease; }

// Runs the lead-in's frames: the writes arrive (all of them reach only its
// channels' slots), its slots' envelopes and phases run, until nothing is
// on its way and no key-on is pending. The tremolo row is the stretch's.
void lead_in_run(State& s, LeadIn& p, const uint16_t* trem8, uint32_t eg_base) {
  const uint32_t slots = slots_of(p.channels);
  const auto pending = [&] {
    if (writes_pending(s)) return true;
    for (uint32_t left = slots; left; left &= left - 1) {
      if (key_on_pending(s.op[__builtin_ctz(left)])) return true;
    }
    return false;
  };
  unsigned i = 0;
  for (; i < kLeadInMost && pending(); ++i) {
    writes_arrive(s, s.frame + i);
    FrameClock x;
    x.eg_clock = s.eg_clock + i;
    x.eg = envelope_clock(x.eg_clock);
    x.eg_base = eg_base;
    x.tremolo[0] = x.tremolo[1] = trem8[i] >> 3;
    x.vib_pos = vibrato_position(s.vib_clock + i);
    x.noise = 0;
    for (uint32_t left = slots; left; left &= left - 1) {
      const int k = __builtin_ctz(left);
      Operator& o = s.op[k];
      const SlotClock c = slot_clock(o, x);
      p.index[k][i] = uint16_t((o.wave << 10) | c.phase);
      p.att8[k][i] = uint16_t((c.att << 3) | (operator_heard(o.stage, c.level) ? 0 : kMuted));
    }
  }
  p.frames = i;
}

// The melodic channels over a stretch, into b.mix: envelopes first, then the
// modulators without feedback; then those with it, a few chains at a time,
// each pass also rendering the carriers of channels whose modulators are
// done. (kTapped: a level tap is set; without one, nothing of it is built in.)
template <bool kTapped>
void melodic_block(State& s, unsigned n, BlockBuffers& b, uint32_t eg_base, bool avx2, Levels* levels,
                   const LeadIn* lead, StretchKept* kept) {
  const ChainInputs chain_inputs = avx2 ? chain_inputs_avx2 : chain_inputs_scalar;
  const LookupInputs lookup_inputs = avx2 ? lookup_inputs_avx2 : lookup_inputs_scalar;
  const Tables& t = *s.tab;
  const uint32_t eg0 = s.eg_clock;
  const int melodic = (s.rhythm & kRhythmOn) ? 6 : 9;
  const VibratoCourse vib(s.vib_clock);
  const uint32_t led = lead ? lead->channels : 0;
  // Frames of channel c that the lead-in has.
  const auto lead_of = [&](int c) -> unsigned { return (led >> c) & 1 ? lead->frames : 0; };
  const auto course = [&](const Operator& o, unsigned from) { return vib.of(o, from, n); };
  // A carrier out of its attack whose envelope is off adds nothing in any
  // frame of the stretch: no key-on is taken in one, and its envelope only
  // falls further. Its lookups are left out (but for its last two outputs);
  // the tap takes its row as zeros.
  bool silent[kChannels];
#pragma GCC unroll 9
  for (int c = 0; c < kChannels; ++c) {
    const Operator& k = s.op[carrier_of(c)];
    silent[c] = !((led >> c) & 1) && k.stage != kAttack && k.level >= kEnvelopeOffMask;
  }
  // The carriers in the order they are rendered: first those whose
  // modulators have no feedback, then those of the chains, in channel order;
  // the silent ones after them. Their attenuation rows are their lookup
  // rows'.
  // (Each channel's place among them counted in one pass, without a
  // branch on its kind.)
  int look_of[kChannels];
  {
    int kind[kChannels];
    int next[3] = {0, 0, 0};
#pragma GCC unroll 9
    for (int c = 0; c < kChannels; ++c) {
      const bool heard = c < melodic && !silent[c];
      kind[c] = heard ? (s.op[modulator_of(c)].feedback ? 1 : 0) : 2;
      next[kind[c]]++;
    }
    next[2] = next[0] + next[1];
    next[1] = next[0];
    next[0] = 0;
#pragma GCC unroll 9
    for (int c = 0; c < kChannels; ++c) look_of[c] = next[kind[c]]++;
  }
#pragma GCC unroll 9
  for (int c = 0; c < kChannels; ++c) {
    LookupRows& r = b.look[look_of[c]];
    const unsigned late = carrier_of(c) >= kFirstLateSlot ? 1 : 0;
    r.wave_index[0] = 0;
    r.att8[0] = kMuted;
    b.att8[carrier_of(c)] = r.att8 + late;
    b.att8[modulator_of(c)] = b.mod_att8[c];
  }
  // Envelopes of the melodic channels' operators.
  if (led) {
    // The lead-in's channels' rows go on from where it ends: their
    // operators are taken out (standing still, as noted, for the others'
    // call), their envelopes run on by themselves, then put back.
    Operator held[2 * kChannels];
    uint16_t* held_att8[2 * kChannels];
    int count = 0;
    for (uint32_t left = led; left; left &= left - 1) {
      const int c = __builtin_ctz(left);
      for (const int k : {modulator_of(c), carrier_of(c)}) {
        Operator& o = s.op[k];
        held[count] = o;
        held_att8[count++] = b.att8[k] + lead->frames;
        o.env_key = envelope_key(o);
        o.env_base = eg_base;
        o.env_from = eg0;
        o.env_next = eg0 + n;
      }
    }
    envelope_blocks(s.op, melodic, eg0, eg_base, n, b.trem8, b.att8, avx2);
    // (Given as the slots of count / 2 channels: the held operators, in pairs.)
    envelope_blocks(held, count / 2, eg0 + lead->frames, eg_base, n - lead->frames, b.trem8 + lead->frames, held_att8,
                    avx2);
    count = 0;
    for (uint32_t left = led; left; left &= left - 1) {
      const int c = __builtin_ctz(left);
      for (const int k : {modulator_of(c), carrier_of(c)}) {
        s.op[k] = held[count++];
        for (unsigned i = 0; i < lead->frames; ++i) b.att8[k][i] = lead->att8[k][i];
      }
    }
  } else {
    envelope_blocks(s.op, melodic, eg0, eg_base, n, b.trem8, b.att8, avx2);
  }

  FeedbackChain chains[kChannels];
  int chain_channel[kChannels];
  int chain_count = 0, plain_count = 0;
  ModulatorRows* mod_rows[kChannels];
  // Carriers whose modulators are rendered, and those of them rendered too.
  int ready = 0, ready_done = 0;
  // A carrier's inputs, once its modulator is rendered, and its last two
  // outputs of the stretch.
  auto carrier_ready = [&](int c) {
    const Operator& m = s.op[modulator_of(c)];
    Operator& k = s.op[carrier_of(c)];
    // Channels 6-8: heard a frame late, their rows one entry on; the last
    // frame's goes to the next word.
    const unsigned late = carrier_of(c) >= kFirstLateSlot ? 1 : 0;
    LookupRows& r = b.look[look_of[c]];
    const int fm_mask = m.additive ? 0 : -1;
    const unsigned from = lead_of(c);  // 0 where silent
    const PhaseCourse ph = course(k, from);
    const int16_t* mod = mod_rows[c]->out + 2;
    if (silent[c]) {
      ph.runs(n >= 2 ? n - 2 : 0, n, [&](unsigned a, unsigned e, uint32_t ph0, uint32_t inc) {
        lookup_inputs_scalar(r.wave_index + late + a, ph0, inc, k.wave, m.additive ? nullptr : mod + a, e - a);
      });
    } else {
      ++ready;
      ph.runs(from, n, [&](unsigned a, unsigned e, uint32_t ph0, uint32_t inc) {
        lookup_inputs(r.wave_index + late + a, ph0, inc, k.wave, m.additive ? nullptr : mod + a, e - a, kBlock - a);
      });
      for (unsigned i = 0; i < from; ++i) {
        const unsigned x = lead->index[carrier_of(c)][i];
        r.wave_index[late + i] = uint16_t((x & ~0x3ffu) | ((x + unsigned(mod[i] & fm_mask)) & 0x3ff));
      }
    }
    if (late && !silent[c]) {
      const int v = wave_lookup(t, r.wave_index[n], r.att8[n]);
      if (kTapped) r.out[n] = int16_t(v);
      b.mix[n] += v;
    }
    k.phase = ph.at(n) & 0x7ffff;
    k.prev_out = n >= 2 ? int16_t(wave_lookup(t, r.wave_index[late + n - 2], r.att8[late + n - 2] & kAttMask)) : k.out;
    k.out = int16_t(wave_lookup(t, r.wave_index[late + n - 1], r.att8[late + n - 1] & kAttMask));
  };
  for (int c = 0; c < melodic; ++c) {
    Operator& m = s.op[modulator_of(c)];
    ModulatorRows& row = m.feedback ? b.mod[chain_count] : b.mod[kChannels - 1 - plain_count++];
    mod_rows[c] = &row;
    row.out[0] = m.prev_out;
    row.out[1] = m.out;
    const unsigned from = lead_of(c);
    const PhaseCourse ph = course(m, from);
    const uint16_t* lead_index = from ? lead->index[modulator_of(c)] : nullptr;
    const uint16_t* att8 = b.att8[modulator_of(c)];
    if (m.feedback) {
      const unsigned shift = 9 - m.feedback;
      ph.runs(from, n, [&](unsigned a, unsigned e, uint32_t ph0, uint32_t inc) {
        chain_inputs(row.in + a, att8 + a, ph0, inc, m.wave, shift, e - a, kBlock - a);
      });
      for (unsigned i = 0; i < from; ++i) {
        row.in[i] = packed_input(att8[i] & kAttMask, m.wave, lead_index[i] & 0x3ff, shift);
      }
      chain_channel[chain_count] = c;
      chains[chain_count++] = FeedbackChain{shift};
    } else {
      ph.runs(from, n, [&](unsigned a, unsigned e, uint32_t ph0, uint32_t inc) {
        lookup_inputs(b.plain_index + a, ph0, inc, m.wave, nullptr, e - a, kBlock - a);
      });
      for (unsigned i = 0; i < from; ++i) b.plain_index[i] = lead_index[i];
      (avx2 ? operator_outputs_lanes : operator_outputs)(t, b.plain_index, att8, row.out + 2, n);
    }
    m.phase = ph.at(n) & 0x7ffff;
  }
  for (int c = 0; c < melodic; ++c) {
    if (!s.op[modulator_of(c)].feedback) carrier_ready(c);
  }
  const bool x86 = kernel_bmi();
  // With AVX2, the carriers left when the chains are done go through the
  // operator lanes rather than through passes of lookups alone.
  const bool lanes = avx2;
  for (int g = 0; g < chain_count || (!lanes && ready_done < ready);) {
    const int k = chain_count - g < kChainGroup ? chain_count - g : kChainGroup;
    // (With the lanes, a pass of five chains takes no carriers: it has no
    // waits for their lookups to fill, and the lanes take them for less.)
    const int most = lanes && k == kChainGroup ? 0 : kCarrierGroup;
    const int j = ready - ready_done < most ? ready - ready_done : most;
    const ChannelPass pass = x86 ? kChannelPass<kTapped, true>[k * (kCarrierGroup + 1) + j]
                                 : kChannelPass<kTapped, false>[k * (kCarrierGroup + 1) + j];
    pass(t, chains + g, b.mod + g, b.look + ready_done, b.mix, n);
    ready_done += j;
    for (int i = g; i < g + k; ++i) carrier_ready(chain_channel[i]);
    g += k;
  }
#if defined(__x86_64__) && defined(__GNUC__)
  if (lanes && ready_done < ready) carrier_lanes<kTapped>(b.look + ready_done, ready - ready_done, b.mix, n);
#endif
  // The modulators heard in the additive connection, for the output stage;
  // their last two outputs.
  int additive = 0;
  for (int c = 0; c < melodic; ++c) {
    const int16_t* o = mod_rows[c]->out;
    Operator& m = s.op[modulator_of(c)];
    if (m.additive) {
      b.heard[additive] = o + 2;
      b.heard_att8[additive++] = b.att8[modulator_of(c)];
    }
    m.prev_out = o[n];
    m.out = o[n + 1];
    if (kept) std::memcpy(kept->mod_out[c], o, (n + 2) * sizeof(o[0]));
  }
  b.heard_count = additive;
  if (kTapped) melodic_levels(s, n, b, mod_rows, look_of, silent, avx2, *levels);
}

// n entries of row from `at`, all v: eight at a time, the last ones past
// the run (the row is filled from left to right, and has its padding).
inline void trem_run(uint16_t* row, unsigned at, unsigned n, uint16_t v) {
#if defined(__SSE2__)
  const __m128i x = _mm_set1_epi16(int16_t(v));
  for (unsigned i = 0; i < n; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(row + at + i), x);
#else
  std::fill(row + at, row + at + n, v);
#endif
}

// The tremolo of each frame of the stretch, into b.trem8; moves the tremolo on.
void tremolo_block(State& s, unsigned n, uint16_t* trem8) {
  // It holds for a stretch of 64 frames, moving on after the frame whose
  // clock ends in 63.
  const bool deep = s.rhythm & kDeepTremolo;
  unsigned pos = s.tremolo_pos;
  bool cleared = s.tremolo_cleared;
  const uint32_t clock0 = s.trem_clock;
  for (unsigned i = 0; i < n;) {
    const unsigned run = kTremoloPeriodMask + 1 - ((clock0 + i) & kTremoloPeriodMask);
    const unsigned end = run < n - i ? i + run : n;
    trem_run(trem8, i, end - i, uint16_t((cleared ? 0 : tremolo_value(pos, deep)) << 3));
    if (((clock0 + end - 1) & kTremoloPeriodMask) == kTremoloPeriodMask) {
      pos = (pos + 1) % kTremoloPositions;
      cleared = false;
    }
    i = end;
  }
  std::fill(trem8 + n, trem8 + n + kFillPad, uint16_t(0));  // read, never used, by the attenuation fill
  s.tremolo_pos = uint8_t(pos);
  s.tremolo_cleared = cleared;
  s.trem_clock = clock0 + n;
}

// (lead: the channels whose writes are still on their way, 0 for none.)
// The counters a stretch of n frames moves on, but for the tremolo and the
// noise.
void counters_run(State& s, unsigned n) {
  if (s.timer1.running || s.timer2.running) {
    for (unsigned i = 0; i < n; ++i) timers_clock(s);
  } else {
    s.timer_clock += n;
  }
  s.vib_clock += n;
  s.eg_clock = envelope_clock_advance(s.eg_clock, n);
  s.frame += n;
}

// (kept: where the stretch keeps what it takes to hand back its state.)
template <bool kTapped>
void block_generate(State& s, int16_t* out, unsigned n, BlockBuffers& b, uint32_t eg_base, Levels* levels,
                    uint32_t lead, StretchKept* kept = nullptr) {
  tremolo_block(s, n, b.trem8);
  b.mix[0] = s.late_sum;
  std::memset(b.mix + 1, 0, n * sizeof(b.mix[0]));

  if (lead) {
    LeadIn p;
    p.channels = lead;
    lead_in_run(s, p, b.trem8, eg_base);
    melodic_block<kTapped>(s, n, b, eg_base, kernel_avx2(), levels, &p, kept);
  } else {
    melodic_block<kTapped>(s, n, b, eg_base, kernel_avx2(), levels, nullptr, kept);
  }

  // Rhythm slots, frame by frame; then the chip's counters.
  if (s.rhythm & kRhythmOn) {
    FrameClock x;
    x.eg_base = eg_base;
    int heard[kOperators];
    for (unsigned i = 0; i < n; ++i) {
      x.eg = envelope_clock(s.eg_clock + i);
      x.eg_clock = s.eg_clock + i;
      x.vib_pos = vibrato_position(s.vib_clock + i);
      x.tremolo[0] = x.tremolo[1] = b.trem8[i] >> 3;
      x.noise = noise_now(s);
      int32_t early = 0, late = 0;
      rhythm_slots(s, x, early, late, kTapped ? heard : nullptr);
      if (kTapped) levels_note_drums(*levels, heard);
      b.mix[i] += early;
      b.mix[i + 1] += late;
      noise_run(s, 1);
    }
  } else {
    noise_run(s, n);
  }
  counters_run(s, n);
  s.late_sum = b.mix[n];
  if (kernel_avx2()) {
    mix_dac_avx2(b.mix, b.heard, b.heard_att8, b.heard_count, out, n);
  } else {
    mix_add_scalar(b.mix, b.heard, b.heard_att8, b.heard_count, n);
    dac_block(b.mix, out, n);
  }
}

// The tapped stretch kept out of line, so the plain one is laid out as if
// it were alone.
[[gnu::noinline]] void block_generate_tapped(State& s, int16_t* out, unsigned n, BlockBuffers& b, uint32_t eg_base,
                                             Levels* levels, uint32_t lead) {
  block_generate<true>(s, out, n, b, eg_base, levels, lead);
}

// The frame must go by itself: a write is on its way to some slot, a key-on
// is to be taken, or CSM may key the operators.
bool frame_by_itself(const State& s) {
  if (writes_pending(s) || s.csm_pending || (s.csm && s.timer1.running)) return true;
  for (const Operator& o : s.op) {
    if (o.key && o.stage == kRelease) return true;
  }
  return false;
}

// Where a frame would go by itself, a stretch of len frames may still start
// with a lead-in: when only writes on their way to the slots of a few
// melodic channels (and key-ons they bring) keep it, reaching them soon
// enough and changing nothing a stretch holds fixed. Returns those channels,
// 0 where the frame goes by itself.
uint32_t lead_in_channels(const State& s, size_t len) {
  if (s.csm_pending || (s.csm && s.timer1.running)) return 0;
  const WritesAhead w = writes_ahead(s);
  if (w.reshapes || w.frames > kLeadInMost || len <= kLeadInMost) return 0;
  uint32_t slots = w.slots;
  for (int k = 0; k < kOperators; ++k) {
    if (key_on_pending(s.op[k])) slots |= 1u << k;
  }
  if ((s.rhythm & kRhythmOn) && (slots >> kFirstRhythmSlot)) return 0;
  uint32_t channels = 0;
  for (uint32_t left = slots; left; left &= left - 1) channels |= 1u << channel_of(__builtin_ctz(left));
  return channels;
}

}  // namespace

// Calls this short go frame by frame: a stretch's set-up costs more than it
// saves on them.
constexpr size_t kShortStretch = 8;

void stretch_generate(State& s, int16_t* out, size_t n, Levels* levels) {
  if (n < kShortStretch) {
    frames_generate(s, out, n, levels);
    return;
  }
  BlockBuffers b;
  while (n) {
    const uint32_t count = s.eg_clock >> 1;
    // Frames up to the envelope counter's next skipped count.
    const uint32_t eg_room = 2 * envelope_counter_break(count) - s.eg_clock;
    // A stretch crosses the vibrato's step where the call ends within it (it
    // saves starting another); otherwise it ends there.
    size_t len = n;
    if (len > kBlock) len = (1u << kVibratoShift) - (s.vib_clock & ((1u << kVibratoShift) - 1));
    if (len > kBlock) len = kBlock;
    if (len > eg_room) len = eg_room;
    uint32_t lead = 0;
    if (eg_room < 2 || (frame_by_itself(s) && !(lead = lead_in_channels(s, len)))) {
      *out++ = dac_output(frame_run(s, levels));
      --n;
      continue;
    }
    const uint32_t eg_base = envelope_counter_base(s.eg_clock);
    if (levels) {
      block_generate_tapped(s, out, unsigned(len), b, eg_base, levels, lead);
    } else {
      block_generate<false>(s, out, unsigned(len), b, eg_base, nullptr, lead);
    }
    out += len;
    n -= len;
  }
}

size_t stretch_kept(State& s, int16_t* out, size_t n, StretchKept& kept) {
  if (n < kShortStretch || (s.rhythm & kRhythmOn) || frame_by_itself(s)) return 0;
  const uint32_t eg_room = 2 * envelope_counter_break(s.eg_clock >> 1) - s.eg_clock;
  if (eg_room < 2) return 0;
  size_t len = n < kAheadSamples ? n : kAheadSamples;
  if (len > eg_room) len = eg_room;
  BlockBuffers b;
  block_generate<false>(s, out, unsigned(len), b, envelope_counter_base(s.eg_clock), nullptr, 0, &kept);
  return len;
}

// The stretch's envelopes run again up to sample u (its tremolo with them),
// its phases counted on; each operator's last two outputs are the kept ones
// (modulators) or worked out again from those (carriers), as are the
// carriers of channels 6-8 heard in the next word.
void stretch_hand_back(State& s, unsigned u, const StretchKept& kept) {
  if (!u) return;
  const Tables& t = *s.tab;
  const VibratoCourse vib(s.vib_clock);
  const uint32_t eg0 = s.eg_clock;
  uint16_t trem8[kAheadSamples + kFillPad];
  uint16_t rows[2 * kChannels][kAheadSamples + kFillPad];
  uint16_t* att8[kOperators];
  for (int k = 0; k < 2 * kChannels; ++k) att8[k] = rows[k];
  tremolo_block(s, u, trem8);
  envelope_blocks(s.op, kChannels, eg0, envelope_counter_base(eg0), u, trem8, att8, kernel_avx2());
  int32_t late = 0;
  for (int c = 0; c < kChannels; ++c) {
    Operator& m = s.op[modulator_of(c)];
    Operator& k = s.op[carrier_of(c)];
    const int16_t* mod = kept.mod_out[c] + 2;
    m.phase = vib.of(m, 0, u).at(u) & 0x7ffff;
    m.prev_out = mod[int(u) - 2];
    m.out = mod[u - 1];
    const PhaseCourse ph = vib.of(k, 0, u);
    const uint16_t* a = att8[carrier_of(c)];
    // The carrier's waveform indices of the last two frames (index[j - from]).
    const unsigned from = u >= 2 ? u - 2 : 0;
    uint16_t index[2];
    ph.runs(from, u, [&](unsigned b, unsigned e, uint32_t ph0, uint32_t inc) {
      lookup_inputs_scalar(index + (b - from), ph0, inc, k.wave, m.additive ? nullptr : mod + b, e - b);
    });
    const unsigned last = u - 1 - from;
    if (carrier_of(c) >= kFirstLateSlot) late += wave_lookup(t, index[last], a[u - 1]);
    k.prev_out = u >= 2 ? int16_t(wave_lookup(t, index[0], a[u - 2] & kAttMask)) : k.out;
    k.out = int16_t(wave_lookup(t, index[last], a[u - 1] & kAttMask));
    k.phase = ph.at(u) & 0x7ffff;
  }
  noise_run(s, u);
  counters_run(s, u);
  s.late_sum = late;
}

}  // namespace velda::chip::detail

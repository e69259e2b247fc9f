// The YM3812's fixed tables: the two 256-entry ROMs of the operator (log-sine
// and exponent), derived from their defining formulas at start-up, and the
// small tables of the phase and envelope generators.
#pragma once

#include <cstdint>

namespace velda::chip::detail {

struct Tables {
  // logsin[i] = round(-log2(sin((i + 0.5) * pi / 512)) * 256): a quarter sine
  // wave as attenuation, 8 fractional bits (12-bit entries).
  uint16_t logsin[256];
  // exp[i] = round((2^(i / 256) - 1) * 1024): the fraction of 2^x as a 10-bit
  // mantissa; the hidden 1 (400h) is added where the table is read.
  uint16_t exp[256];
  // The four waveforms over a whole 10-bit phase, in the log domain: the
  // log-sine attenuation of each phase, kSilentLog where the waveform is
  // silent, and kNegativeHalf set where the output is inverted.
  uint16_t wave_log[4][1024];
  uint16_t wave_log_pad[2];  // lets the last entry be read as a 32-bit word
  // Each waveform of wave_log repeated over five whole periods, for a
  // modulator with feedback: its index is kChainPeriod x 1024 + phase, moved
  // by its feedback (at most two periods either way), read without a wrap.
  uint16_t wave_chain[4][5 * 1024];
  // (exp[i ^ 0xff] | 400h) << 1: the exponent stage's value for a log-domain
  // fraction i, before its shift, one 32-bit word per entry.
  int32_t exp_scaled[256];
  // The whole operator stage after the waveform lookup: the output for a
  // log-domain input wave_log + attenuation x 8 (below 2000h), inverted where
  // kNegativeHalf is set. Built from exp_scaled.
  // Entries from kOperatorMuted on read 0: an operator not heard.
  int16_t operator_out[1 << 15];
  int16_t operator_out_pad[2];
  // The noise generator is linear: noise_jump[k] maps a state to the state
  // 18 x 2^k steps (2^k samples) later, as the images of the 23 state bits.
  uint32_t noise_jump[11][23];
};

// Built once, on first use.
const Tables& tables();
// The noise generator's state `samples` samples later (samples < 2048).
uint32_t noise_advance(const Tables& t, uint32_t n, uint32_t samples);

// Log-domain value of the silent parts of waveforms 1-3: large enough that
// the exponent stage shifts everything out, so they output exactly 0.
constexpr uint16_t kSilentLog = 0x1000;
// Flag in wave_log: this phase belongs to an inverted (negative) half-wave.
constexpr uint16_t kNegativeHalf = 0x2000;
// The period of wave_chain a feedback chain's phase starts in.
constexpr unsigned kChainPeriod = 2;
// Added to an operator_out index: the operator adds nothing to the sum.
constexpr uint16_t kOperatorMuted = 0x4000;

// One step of the 23-bit noise LFSR (taps 0 and 14, shifted right). The die's
// starts from 0 at power-on: an all-zero register shifts in a 1.
constexpr uint32_t noise_step(uint32_t n) { return (n >> 1) | ((((n ^ (n >> 14)) & 1) | (n == 0)) << 22); }
// Steps it takes each sample: once per operator slot.
constexpr int kNoiseStepsPerSample = 18;

// Frequency multiplier, doubled: MULT 0 is x1/2, 11 and 13 repeat 10 and 12,
// 15 repeats 14 (x15).
constexpr uint8_t kMultiplierX2[16] = {1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 20, 24, 24, 30, 30};

// Key scale level ROM, indexed by the top four F-number bits: attenuation in
// 0.75 dB steps at block 8 (block b takes (8 - b) x 6 dB off, floored at 0).
constexpr uint8_t kKslRom[16] = {0, 32, 40, 45, 48, 51, 53, 55, 56, 58, 59, 60, 61, 62, 63, 64};
// Shift of the full (6 dB per octave) key scale attenuation for KSL = 0..3:
// off, 3 dB, 1.5 dB and 6 dB per octave.
constexpr uint8_t kKslShift[4] = {8, 1, 2, 0};

// Extra envelope steps of the fast rates (rate/4 = 12..14), indexed by the
// rate's low two bits and the low two bits of the envelope counter.
constexpr uint8_t kEnvelopeIncStep[4][4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 1, 0}, {1, 1, 1, 0}};

}  // namespace velda::chip::detail

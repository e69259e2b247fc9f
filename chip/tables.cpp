/*
 * Derives the operator's lookup tables and the noise generator's jump matrices on the first call
 * to tables(), which then hands out the same constant copy. Log-sine and exponent entries come
 * first because the waveform and output tables are built from them. noise_advance combines the
 * matrices to skip many samples at once.
 */
#include "chip/tables.h"

#include <cmath>

namespace velda::chip::detail {
namespace {

// Matrix product over single bits: each set bit of n XORs in its column, so zero maps to zero.
uint32_t noise_jump_apply(const uint32_t* cols, uint32_t n) {
  uint32_t r = 0;
  for (int j = 0; j < 23; ++j) {
    if (n & (1u << j)) r ^= cols[j];
  }
  return r;
}

Tables build_tables() {
  Tables t{};
  const double pi = std::acos(-1.0);
  for (int i = 0; i < 256; ++i) {
    // The half-step offset keeps the sine above zero and the logarithm finite; entry 0 is 2137.
    t.logsin[i] = uint16_t(std::lround(-std::log2(std::sin((i + 0.5) * pi / 512.0)) * 256.0));
    t.exp[i] = uint16_t(std::lround((std::exp2(i / 256.0) - 1.0) * 1024.0));
  }
  for (int i = 0; i < 256; ++i) t.exp_scaled[i] = (t.exp[i ^ 0xff] | 0x400) << 1;
  for (int i = 0; i < kOperatorMuted; ++i) {
    const int l = i & 0x1fff;
    // The shift is at most 31; kSilentLog shifts by 16, which leaves 0.
    const int v = t.exp_scaled[l & 0xff] >> (l >> 8);
    t.operator_out[i] = int16_t((i & kNegativeHalf) ? ~v : v);
  }
  for (int p = 0; p < 1024; ++p) {
    // The quarter wave is read forwards in the first and third quarters and
    // backwards in the second and fourth.
    const unsigned quarter = (p & 0x100) ? (~p & 0xff) : (p & 0xff);
    const uint16_t sine = t.logsin[quarter];
    const bool second_half = p & 0x200;
    t.wave_log[0][p] = uint16_t(sine | (second_half ? kNegativeHalf : 0));  // sine
    t.wave_log[1][p] = second_half ? kSilentLog : sine;                      // half sine
    t.wave_log[2][p] = sine;                                                 // absolute sine
    t.wave_log[3][p] = (p & 0x100) ? kSilentLog : t.logsin[p & 0xff];        // pulse sine
  }
  for (int w = 0; w < 4; ++w) {
    for (int p = 0; p < 5 * 1024; ++p) t.wave_chain[w][p] = t.wave_log[w][p & 0x3ff];
  }
  for (int j = 0; j < 23; ++j) {
    uint32_t n = 1u << j;
    for (int k = 0; k < kNoiseStepsPerSample; ++k) n = noise_step(n);
    t.noise_jump[0][j] = n;
  }
  for (int k = 1; k < 11; ++k) {
    // Applying a matrix to its own columns squares it, doubling the distance jumped.
    for (int j = 0; j < 23; ++j) t.noise_jump[k][j] = noise_jump_apply(t.noise_jump[k - 1], t.noise_jump[k - 1][j]);
  }
  return t;
}

}  // namespace

uint32_t noise_advance(const Tables& t, uint32_t n, uint32_t samples) {
  for (int k = 0; k < 11 && samples; ++k, samples >>= 1) {
    if (samples & 1) n = noise_jump_apply(t.noise_jump[k], n);
  }
  // The remainder counts 2048-sample blocks, two 1024-sample jumps each: 5000 leaves 2.
  for (; samples; --samples) n = noise_jump_apply(t.noise_jump[10], noise_jump_apply(t.noise_jump[10], n));
  return n;
}

const Tables& tables() {
  static const Tables t = build_tables();
  return t;
}

}  // namespace velda::chip::detail

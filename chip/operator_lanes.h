// The operator stage (wave_lookup: waveform, log-sine ROM, attenuation,
// exponent ROM, shift, sign) worked out for sixteen samples at once in 16-bit
// AVX2 lanes, every table it needs held in registers as vpshufb tables of 16
// bytes. Exact: the same output as t.operator_out[wave_log[index] + att8]
// for every index and attenuation row entry (tested against every input).
//
// The log-sine of a quarter-wave position q = 16 s + k:
//   - s >= 1: a quadratic in k per segment, in fixed point with 6 fraction
//     bits, P = c0 - (k (ca - k cb)) / 16 (the product's high half), the
//     entry P >> 6. Its coefficients were searched among the integers for
//     exactly that arithmetic to give every ROM entry;
//   - s = 1 is too steep for a quadratic: one added byte per entry (0-5)
//     makes it exact;
//   - s = 0 (the steepest): its entries straight from a table.
// The exponent (exp_scaled, the stage's value before its shift) of a
// log-domain fraction j = 16 a + b is a product, 2^-(16a + b)/256 =
// 2^-a/16 x 2^-b/256: the high half of A[a] x B[b] lies within 32 x entry and
// 32 x entry + 31 for all 256 (A and B searched so; the low five bits are
// cleared), which is the entry times 16. The shift by the attenuation's
// octave is a multiply by 2^(12 - octave), from a byte table: an octave of
// 13 or more, a silent waveform's flag or a muted operator give 0.
#pragma once

#include <cstdint>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

namespace velda::chip::detail {

// Bytes of the lane tables (each vpshufb table repeated in both halves).
struct LaneTables {
  // log-sine, segments s = q >> 4 (segment 0's poly is zero: a high byte
  // read with index 0 reads 0)
  uint8_t c0_lo[16], c0_hi[16], ca_lo[16], ca_hi[16], cb[16];
  // segment 0's entries (minus segment 1's first correction, which q < 16
  // reads too), segment 1's corrections
  uint8_t d0_lo[16], d0_hi[16], d1[16];
  // exponent factors
  uint8_t ea_lo[16], ea_hi[16], eb_lo[16], eb_hi[16];
  // 2^(12 - octave): low byte at octave, high byte at octave + 8 (0 from 13)
  uint8_t shift[16];
  // by wave << 2 | phase bit 9 << 1 | phase bit 8: FFh where the half-wave is
  // inverted, FFh where the waveform is heard
  uint8_t negative[16], heard[16];
  // FFh where the quarter wave is read backwards (phase bit 8)
  uint8_t backwards[16];
};

inline constexpr LaneTables kLaneTables = {
    // c0 = 0, 53824, 38274, 29021, 22557, 17668, 13808, 10711, 8152, 6063, 4335, 2968, 1860, 1045, 481, 132
    {0x00, 0x40, 0x82, 0x5d, 0x1d, 0x04, 0xf0, 0xd7, 0xd8, 0xaf, 0xef, 0x98, 0x44, 0x15, 0xe1, 0x84},
    {0x00, 0xd2, 0x95, 0x71, 0x58, 0x45, 0x35, 0x29, 0x1f, 0x17, 0x10, 0x0b, 0x07, 0x04, 0x01, 0x00},
    // ca = 0, 19941, 11164, 7503, 5551, 4285, 3436, 2864, 2346, 1923, 1466, 1322, 927, 644, 444, 162
    {0x00, 0xe5, 0x9c, 0x4f, 0xaf, 0xbd, 0x6c, 0x30, 0x2a, 0x83, 0xba, 0x2a, 0x9f, 0x84, 0xbc, 0xa2},
    {0x00, 0x4d, 0x2b, 0x1d, 0x15, 0x10, 0x0d, 0x0b, 0x09, 0x07, 0x05, 0x05, 0x03, 0x02, 0x01, 0x00},
    {0, 251, 123, 68, 43, 27, 20, 19, 17, 13, 4, 17, 8, 3, 6, 2},
    // d0 = 2132 1726 1538 1414 1321 1247 1185 1132 1086 1045 1008 974 944 915 889 864
    {0x54, 0xbe, 0x02, 0x86, 0x29, 0xdf, 0xa1, 0x6c, 0x3e, 0x15, 0xf0, 0xce, 0xb0, 0x93, 0x79, 0x60},
    {0x08, 0x06, 0x06, 0x05, 0x05, 0x04, 0x04, 0x04, 0x04, 0x04, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03},
    {5, 4, 1, 1, 0, 0, 0, 1, 1, 2, 2, 3, 4, 4, 5, 5},
    // A = 65532 62755 60094 57547 55107 52773 50531 48400 46345 44379 42502 40700 38972 37320 35740 34225
    {0xfc, 0x23, 0xbe, 0xcb, 0x43, 0x25, 0x63, 0x10, 0x09, 0x5b, 0x06, 0xfc, 0x3c, 0xc8, 0x9c, 0xb1},
    {0xff, 0xf5, 0xea, 0xe0, 0xd7, 0xce, 0xc5, 0xbd, 0xb5, 0xad, 0xa6, 0x9e, 0x98, 0x91, 0x8b, 0x85},
    // B = 65378 65206 65025 64853 64674 64503 64329 64149 63976 63796 63635 63460 63293 63120 62947 62778
    {0x62, 0xb6, 0x01, 0x55, 0xa2, 0xf7, 0x49, 0x95, 0xe8, 0x34, 0x93, 0xe4, 0x3d, 0x90, 0xe3, 0x3a},
    {0xff, 0xfe, 0xfe, 0xfd, 0xfc, 0xfb, 0xfb, 0xfa, 0xf9, 0xf9, 0xf8, 0xf7, 0xf7, 0xf6, 0xf5, 0xf5},
    {0, 0, 0, 0, 0, 0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01, 0, 0, 0},
    // sine: second half inverted; half sine, pulse sine: silent halves
    {0, 0, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0xff, 0},
    {0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff},
};

// The tables as loaded: each 16 bytes twice, for both halves of a ymm.
struct LaneRegisters {
  alignas(32) uint8_t c0_lo[32], c0_hi[32], ca_lo[32], ca_hi[32], cb[32], d0_lo[32], d0_hi[32], d1[32];
  alignas(32) uint8_t ea_lo[32], ea_hi[32], eb_lo[32], eb_hi[32], shift[32], negative[32], heard[32], backwards[32];
};
constexpr LaneRegisters lane_registers(const LaneTables& t) {
  LaneRegisters r{};
  const uint8_t* from[] = {t.c0_lo, t.c0_hi, t.ca_lo, t.ca_hi, t.cb,    t.d0_lo,    t.d0_hi, t.d1,
                           t.ea_lo, t.ea_hi, t.eb_lo, t.eb_hi, t.shift, t.negative, t.heard, t.backwards};
  uint8_t* to[] = {r.c0_lo, r.c0_hi, r.ca_lo, r.ca_hi, r.cb,    r.d0_lo,    r.d0_hi, r.d1,
                   r.ea_lo, r.ea_hi, r.eb_lo, r.eb_hi, r.shift, r.negative, r.heard, r.backwards};
  for (int k = 0; k < 16; ++k) {
    for (int i = 0; i < 32; ++i) to[k][i] = from[k][i & 15];
  }
  return r;
}
inline constexpr LaneRegisters kLaneRegisters = lane_registers(kLaneTables);

// The stage over sixteen frames. The tables are read from `r` where they
// are used (the caller may hide the pointer from the compiler each round,
// so that it reads them from there rather than copying them to the stack).
struct OperatorLanes {
  const LaneRegisters* r = &kLaneRegisters;

  __attribute__((target("avx2"), always_inline)) static inline __m256i load(const uint8_t* b) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(b));
  }

  // Sixteen outputs from sixteen waveform indices (wave << 10 | phase) and
  // attenuation row entries (att << 3, kMuted where not heard).
  __attribute__((target("avx2"), always_inline)) inline __m256i operator()(__m256i index, __m256i att8) const {
    const __m256i lo_byte = _mm256_set1_epi16(0x00ff);
    const __m256i hi_byte = _mm256_set1_epi16(int16_t(0xff00));
    const __m256i high_of_each = _mm256_setr_epi8(1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11, 13, 13, 15, 15, 1, 1, 3, 3, 5,
                                                  5, 7, 7, 9, 9, 11, 11, 13, 13, 15, 15);
    const __m256i low_of_each = _mm256_setr_epi8(0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14, 0, 0, 2, 2, 4,
                                                 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14);
    // The waveform and the phase's top two bits, in both bytes of each word.
    const __m256i wave_key = _mm256_shuffle_epi8(index, high_of_each);
    // The quarter-wave position: read backwards where phase bit 8 is set.
    const __m256i back = _mm256_shuffle_epi8(load(r->backwards), wave_key);
    const __m256i q = _mm256_and_si256(_mm256_xor_si256(index, back), lo_byte);
    // Log-sine.
    const __m256i k = _mm256_and_si256(q, _mm256_set1_epi16(15));
    const __m256i k12 = _mm256_slli_epi16(q, 12);
    const __m256i s_lo = _mm256_srli_epi16(q, 4), s_hi = _mm256_slli_epi16(q, 4);
    const __m256i c0 = _mm256_or_si256(_mm256_shuffle_epi8(load(r->c0_lo), s_lo), _mm256_shuffle_epi8(load(r->c0_hi), s_hi));
    const __m256i ca = _mm256_or_si256(_mm256_shuffle_epi8(load(r->ca_lo), s_lo), _mm256_shuffle_epi8(load(r->ca_hi), s_hi));
    const __m256i x = _mm256_sub_epi16(ca, _mm256_mullo_epi16(k, _mm256_shuffle_epi8(load(r->cb), s_lo)));
    __m256i log = _mm256_srli_epi16(_mm256_sub_epi16(c0, _mm256_mulhi_epu16(k12, x)), 6);
    const __m256i below16 = _mm256_adds_epu8(q, _mm256_set1_epi16(int16_t(0x8070)));
    const __m256i below32 = _mm256_adds_epu8(_mm256_subs_epu8(q, _mm256_set1_epi16(0x10)), _mm256_set1_epi16(int16_t(0x8070)));
    log = _mm256_add_epi16(log, _mm256_add_epi16(_mm256_shuffle_epi8(load(r->d0_lo), below16),
                                                 _mm256_slli_epi16(_mm256_shuffle_epi8(load(r->d0_hi), below16), 8)));
    log = _mm256_add_epi16(log, _mm256_shuffle_epi8(load(r->d1), below32));
    // Attenuation; the exponent of its fraction.
    const __m256i l = _mm256_add_epi16(log, att8);
    const __m256i j = _mm256_shuffle_epi8(l, low_of_each);  // the fraction in both bytes
    const __m256i nibble = _mm256_set1_epi8(15);
    const __m256i a = _mm256_and_si256(_mm256_srli_epi16(j, 4), nibble), b = _mm256_and_si256(j, nibble);
    const __m256i ea = _mm256_blendv_epi8(_mm256_shuffle_epi8(load(r->ea_lo), a), _mm256_shuffle_epi8(load(r->ea_hi), a), hi_byte);
    const __m256i eb = _mm256_blendv_epi8(_mm256_shuffle_epi8(load(r->eb_lo), b), _mm256_shuffle_epi8(load(r->eb_hi), b), hi_byte);
    const __m256i e16 = _mm256_and_si256(_mm256_mulhi_epu16(ea, eb), _mm256_set1_epi16(int16_t(0xffe0)));
    // The shift by the octave.
    const __m256i octave = _mm256_adds_epu8(_mm256_shuffle_epi8(l, high_of_each), _mm256_set1_epi16(0x7870));
    const __m256i v = _mm256_mulhi_epu16(e16, _mm256_shuffle_epi8(load(r->shift), octave));
    // Sign, silence, muting.
    const __m256i neg = _mm256_shuffle_epi8(load(r->negative), wave_key);
    const __m256i keep = _mm256_andnot_si256(_mm256_cmpgt_epi16(att8, _mm256_set1_epi16(0x3fff)),
                                             _mm256_shuffle_epi8(load(r->heard), wave_key));
    return _mm256_and_si256(_mm256_xor_si256(v, neg), keep);
  }
};

}  // namespace velda::chip::detail
#endif

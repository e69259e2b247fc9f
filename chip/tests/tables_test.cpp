#include <gtest/gtest.h>

#include "chip/blocks.h"
#include "chip/operator_lanes.h"
#include "chip/tables.h"

namespace velda::chip::detail {
namespace {

// Entries that the chip's ROMs hold, read back from the formulas.
TEST(Tables, LogSineAndExponentMatchTheRomAtItsEndsAndInside) {
  const Tables& t = tables();
  EXPECT_EQ(t.logsin[0], 0x859);
  EXPECT_EQ(t.logsin[1], 0x6c3);
  EXPECT_EQ(t.logsin[2], 0x607);
  EXPECT_EQ(t.logsin[255], 0);
  EXPECT_EQ(t.exp[0], 0);
  EXPECT_EQ(t.exp[253], 0x3ef);
  EXPECT_EQ(t.exp[254], 0x3f5);
  EXPECT_EQ(t.exp[255], 0x3fa);
  for (int i = 1; i < 256; ++i) {
    EXPECT_LE(t.logsin[i], t.logsin[i - 1]) << i;
    EXPECT_GT(t.exp[i], t.exp[i - 1]) << i;
  }
}

// Jumping the noise generator ahead is the same as stepping it.
TEST(Tables, NoiseJumpEqualsStepping) {
  const Tables& t = tables();
  for (const uint32_t samples : {0u, 1u, 2u, 3u, 100u, 1023u, 1024u, 2047u, 5000u}) {
    uint32_t n = 0x5a5a5a, stepped = n;
    for (uint32_t i = 0; i < samples * kNoiseStepsPerSample; ++i) stepped = noise_step(stepped);
    EXPECT_EQ(noise_advance(t, n, samples), stepped) << samples;
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The operator lanes give the table stage's output for every input they can
// be given: each waveform index (waveform and phase), each attenuation, heard
// or muted.
__attribute__((target("avx2"))) void lanes_run(const uint16_t* index, const uint16_t* att8, int16_t* out, unsigned n) {
  const OperatorLanes lanes;
  for (unsigned i = 0; i < n; i += 16) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        lanes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(index + i)),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(att8 + i))));
  }
}

TEST(Tables, OperatorLanesEqualTheTablesForEveryInput) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2";
  const Tables& t = tables();
  const uint16_t* waves = &t.wave_log[0][0];
  static uint16_t index[4096], att8[4096];
  static int16_t out[4096];
  for (unsigned i = 0; i < 4096; ++i) index[i] = uint16_t(i);
  int wrong = 0;
  for (const uint16_t muted : {uint16_t(0), kOperatorMuted}) {
    for (unsigned att = 0; att <= kLevelMax; ++att) {
      for (unsigned i = 0; i < 4096; ++i) att8[i] = uint16_t((att << 3) | muted);
      lanes_run(index, att8, out, 4096);
      for (unsigned i = 0; i < 4096; ++i) {
        const int want = t.operator_out[waves[i] + att8[i]];
        if (out[i] != want && ++wrong <= 10) {
          ADD_FAILURE() << "wave " << (i >> 10) << " phase " << (i & 0x3ff) << " att " << att << " muted " << !!muted
                        << ": " << out[i] << ", not " << want;
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0);
  // (The tables' output is the operator's, muted or not.)
  for (unsigned i = 0; i < 4096; i += 7) EXPECT_EQ(t.operator_out[waves[i] + 8 * 100u], operator_output(t, i >> 10, i & 0x3ff, 100));
}
#endif

}  // namespace
}  // namespace velda::chip::detail

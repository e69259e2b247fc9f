#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velda::chip::detail

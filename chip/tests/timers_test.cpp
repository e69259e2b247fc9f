#include <gtest/gtest.h>

#include "chip/timers.h"
#include "chip/ym3812.h"
#include "chip_test_util.h"

namespace velda::chip::test {
namespace {

uint8_t status(const TestChip& chip) { return detail::status_read(chip.s); }

// Samples until the status register shows `bit`.
long samples_until(TestChip& chip, uint8_t bit, long limit) {
  long n = 0;
  while (!(status(chip) & bit) && n < limit) {
    chip.skip(1);
    ++n;
  }
  return n;
}

// Timer 1 counts every 4 samples (80 us), timer 2 every 16 (320 us), from the
// reload value up to an overflow past FFh, which sets the flag and IRQ.
TEST(Timers, OverflowPeriodsAndFlags) {
  const struct {
    uint8_t reg, start, flag;
    int prescale;
  } timers[] = {{0x02, 0x01, 0x40, 4}, {0x03, 0x02, 0x20, 16}};
  for (const auto& t : timers) {
    for (const int reload : {0x00, 0x80, 0xfe, 0xff}) {
      TestChip chip;
      chip.write(t.reg, uint8_t(reload));
      chip.write(0x04, t.start);
      EXPECT_EQ(status(chip), 0x06);
      const long period = (256 - reload) * t.prescale;
      const long first = samples_until(chip, t.flag, 100000);
      EXPECT_NEAR(first, period, t.prescale) << "reload " << reload;
      EXPECT_EQ(status(chip), 0x80 | t.flag | 0x06);
      // IRQ reset clears the flags; the timer keeps going from its reload.
      chip.write(0x04, 0x80);
      EXPECT_EQ(status(chip), 0x06);
      EXPECT_EQ(samples_until(chip, t.flag, 100000), period) << "reload " << reload;
    }
  }
}

// A masked timer runs but does not raise its flag; a stopped one does not run.
TEST(Timers, MaskAndStop) {
  TestChip chip;
  chip.write(0x02, 0xf0);
  chip.write(0x03, 0xf0);
  chip.write(0x04, 0x43);  // both running, timer 1 masked
  chip.skip(2000);
  EXPECT_EQ(status(chip), 0x80 | 0x20 | 0x06);
  // IRQ reset ignores the other bits of the write: nothing is stopped.
  chip.write(0x04, 0x80);
  chip.skip(300);
  EXPECT_EQ(status(chip), 0x80 | 0x20 | 0x06);
  chip.write(0x04, 0x80);
  chip.write(0x04, 0x00);  // both stopped
  chip.skip(20000);
  EXPECT_EQ(status(chip), 0x06);
}

// CSM: starting timer 1, and each of its overflows, keys every operator on
// for one frame.
TEST(Timers, CsmKeysEveryOperatorAtTimer1StartAndOverflow) {
  TestChip chip;
  chip.write(0x08, 0x80);
  for (uint8_t off : {0x00, 0x03, 0x11, 0x15}) {
    chip.write(uint8_t(0x60 + off), 0xf8);
    chip.write(uint8_t(0x80 + off), 0x0f);
  }
  chip.write(0x02, 0xc0);  // 64 counts of 4 frames
  chip.settle();
  for (int op = 0; op < 18; ++op) EXPECT_EQ(chip.s.op[op].level, 0x1ff) << op;
  chip.write(0x04, 0x01);
  chip.skip(6);
  // Keyed with AR 15: the operators jumped to full level, then released.
  for (int op : {0, 3, 13, 17}) EXPECT_LT(chip.s.op[op].level, 0x100) << op;
  EXPECT_EQ(chip.s.op[0].stage, detail::kRelease);
  chip.skip(200);
  for (int op : {0, 3, 13, 17}) EXPECT_EQ(chip.s.op[op].level, 0x1ff) << op;
  chip.skip(70);  // past the overflow, 256 frames after the start
  for (int op : {0, 3, 13, 17}) EXPECT_LT(chip.s.op[op].level, 0x1ff) << op;
}

// The chip's face: status through read_status, timers through generate.
TEST(Timers, ThroughTheChipsFace) {
  Ym3812 chip;
  EXPECT_EQ(chip.read_status() & 0xe0, 0);
  chip.write(0x02, 0xff);
  chip.write(0x04, 0x01);
  int16_t buf[8];
  chip.generate(buf, 8);
  EXPECT_EQ(chip.read_status() & 0xe0, 0xc0);
  chip.write(0x04, 0x80);
  EXPECT_EQ(chip.read_status() & 0xe0, 0);
}

}  // namespace
}  // namespace velda::chip::test

#include <gtest/gtest.h>

#include "host/live/audio_device.h"

namespace velda::live {
namespace {

using Clock = PlayClock::Clock;
using std::chrono::milliseconds;

TEST(PlayClock, TheBufferBeforeTheLatestPlaysAndAdvancesWithTheClock) {
  PlayClock clock(48000);
  Clock::time_point t0 = Clock::now();
  EXPECT_EQ(clock.heard(t0), 0u);

  // First buffer [0, 1024): nothing before it, so frame 0 until the next.
  clock.buffer(1024, t0);
  EXPECT_EQ(clock.heard(t0 + milliseconds(10)), 0u);

  // Second buffer asked for: [0, 1024) starts playing.
  Clock::time_point t1 = t0 + milliseconds(21);
  clock.buffer(1024, t1);
  EXPECT_EQ(clock.heard(t1), 0u);
  EXPECT_EQ(clock.heard(t1 + milliseconds(10)), 480u);
  // Never past the end of the buffer playing, however late the next call.
  EXPECT_EQ(clock.heard(t1 + milliseconds(500)), 1024u);

  Clock::time_point t2 = t1 + milliseconds(22);
  clock.buffer(1024, t2);
  EXPECT_EQ(clock.heard(t2 + milliseconds(1)), 1024u + 48u);

  // When frame 1500 will be heard: 476 frames into the buffer playing.
  auto at = clock.when(1500, t2);
  EXPECT_NEAR(std::chrono::duration<double>(at - t2).count(), 476.0 / 48000, 1e-6);
  // Past the buffer playing: as if the device went on at its pace.
  auto later = clock.when(1024 + 4800, t2);
  EXPECT_NEAR(std::chrono::duration<double>(later - t2).count(), 0.1, 1e-6);
  // Already heard: now.
  EXPECT_EQ(clock.when(0, t2), t2);
}

}  // namespace
}  // namespace velda::live

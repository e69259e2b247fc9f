// velda-play's keys, by construction: a change made through with_song lands
// where libvelda's rendering has got to, which stands less than one device
// buffer past what the device has been handed; so the change is heard in the
// very next buffer the device asks for. And the end of a song wakes the
// foreground at once.
#include "host/play/playback.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/live/audio_device.h"

namespace velda::play {
namespace {

std::vector<char> example(const char* name) {
  std::ifstream in(std::string(VELDA_SOURCE_DIR) + "/examples/" + name, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}
std::vector<char> demo() { return example("demo.vdm"); }

// `buffers` device buffers of `frames`, with the volume set to 0 between
// buffer `key_after` and the next (none when it is past the end).
std::vector<float> play(const std::vector<char>& bytes, int rate, size_t frames, size_t buffers, size_t key_after) {
  velda_song* song = velda_open_memory(bytes.data(), bytes.size(), nullptr);
  EXPECT_NE(song, nullptr);
  EXPECT_EQ(velda_set_output(song, static_cast<uint32_t>(rate), 1, VELDA_FLOAT32), VELDA_OK);
  Playback playback;
  playback.set_rate(rate);
  playback.play(song, 1, false);
  std::vector<float> out(buffers * frames);
  for (size_t b = 0; b < buffers; ++b) {
    if (b == key_after) playback.with_song([](velda_song* s) { velda_set_volume(s, 0); });
    playback.render(out.data() + b * frames, frames);
  }
  return out;
}

TEST(Playback, AKeyIsInTheFirstBufferTheDeviceAsksForAfterIt) {
  auto bytes = demo();
  for (int rate : {44100, 48000, 96000}) {
    const size_t frames = static_cast<size_t>(live::AudioDevice::buffer_frames_for(rate));
    const size_t from = static_cast<size_t>(rate) / frames / 2;
    const size_t trials = 16;
    std::vector<float> without = play(bytes, rate, frames, from + trials + 2, SIZE_MAX);
    for (size_t before = from; before < from + trials; ++before) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, buffers of " << frames << ", key after buffer " << before);
      std::vector<float> with = play(bytes, rate, frames, before + 2, before);
      const size_t handed = before * frames;
      size_t first = 0;
      while (first < with.size() && with[first] == without[first]) ++first;
      ASSERT_LT(first, with.size()) << "the key changed nothing";
      EXPECT_GE(first, handed);
      EXPECT_LT(first, handed + frames);
      // The change itself, not only the resampler's ringing before it: most
      // of the difference it makes shows in that buffer already.
      float in_next = 0, in_two = 0;
      for (size_t i = handed; i < handed + 2 * frames; ++i) {
        float d = std::fabs(with[i] - without[i]);
        in_two = std::max(in_two, d);
        if (i < handed + frames) in_next = std::max(in_next, d);
      }
      EXPECT_GT(in_next, 0.25f * in_two);
    }
  }
}

bool readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// The foreground's wait for the next file: ended_fd turns readable with the
// block that gives the song's last frame, not before, and stays so until
// drained.
TEST(Playback, TheEndOfASongWakesTheForeground) {
  auto bytes = example("tiny.vdm");
  velda_song* song = velda_open_memory(bytes.data(), bytes.size(), nullptr);
  ASSERT_NE(song, nullptr);
  ASSERT_EQ(velda_set_output(song, 48000, 1, VELDA_FLOAT32), VELDA_OK);
  Playback playback;
  playback.set_rate(48000);
  playback.play(song, 7, false);
  ASSERT_GE(playback.ended_fd(), 0);
  std::vector<float> out(256);
  uint64_t serial = 0;
  size_t buffers = 0;
  while (!playback.ended(serial) && buffers < 48000 * 60 / 256) {
    EXPECT_FALSE(readable(playback.ended_fd())) << "after buffer " << buffers;
    playback.render(out.data(), out.size());
    ++buffers;
  }
  ASSERT_TRUE(playback.ended(serial)) << "tiny.vdm plays one loop, well under a minute";
  EXPECT_EQ(serial, 7u);
  EXPECT_LE(playback.end_frame(), buffers * 256);
  EXPECT_GT(playback.end_frame(), (buffers - 1) * 256);
  EXPECT_TRUE(readable(playback.ended_fd()));
  playback.render(out.data(), out.size());  // the silence after the end
  EXPECT_TRUE(readable(playback.ended_fd()));
  playback.drain_ended();
  EXPECT_FALSE(readable(playback.ended_fd()));
}

}  // namespace
}  // namespace velda::play

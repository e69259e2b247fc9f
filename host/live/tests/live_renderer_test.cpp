#include "host/live/live_renderer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/files.h"
#include "host/live/audio_device.h"
#include "host/renderer.h"
#include "host/session.h"
#include "output/resampler.h"

namespace velda::live {
namespace {

constexpr int kRate = 48000;

std::vector<uint8_t> module(const char* name) {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(host::read_file(std::string(VELDA_SOURCE_DIR) + "/examples/" + name, bytes, error)) << error;
  return bytes;
}

// The offline path: a Session rendered by the ChipRenderer in even blocks,
// resampled by the same resampler.
std::vector<float> offline(const std::vector<uint8_t>& image, size_t frames) {
  host::Session session(image);
  host::ChipRenderer renderer(session);
  EXPECT_EQ(session.start(), load_accepted);
  output::Resampler resampler(kRate, output::Resampler::Use::Live);
  std::vector<float> out;
  std::vector<int16_t> block(4096);
  while (out.size() < frames) {
    renderer.render(block.data(), block.size());
    resampler.process(block.data(), block.size(), out);
  }
  out.resize(frames);
  return out;
}

struct Started {
  explicit Started(const std::vector<uint8_t>& bytes, int rate = kRate, size_t batch = LiveRenderer::kBatch)
      : image(bytes), renderer(rate, batch) {
    EXPECT_EQ(renderer.player().player_start(image.data(), static_cast<u32>(image.size())), load_accepted);
  }
  std::vector<uint8_t> image;
  LiveRenderer renderer;
};

TEST(LiveRenderer, StreamEqualsTheOfflineRenderWhateverTheDeviceAsksFor) {
  auto image = module("demo.vdm");
  const size_t frames = 3 * kRate;
  std::vector<float> expected = offline(image, frames);

  for (size_t request : {size_t(1024), size_t(333), size_t(4096 + 7)}) {
    Started live(image);
    std::vector<float> got(frames);
    for (size_t at = 0; at < frames; at += request)
      live.renderer.render(got.data() + at, std::min(request, frames - at));
    ASSERT_EQ(got, expected) << "device buffers of " << request << " frames";
  }
}

TEST(LiveRenderer, SilentAndStillUntilTheClockIsInstalled) {
  auto image = module("demo.vdm");
  LiveRenderer renderer(kRate);
  std::vector<float> out(2048, 1.0f);
  renderer.render(out.data(), out.size());
  EXPECT_EQ(out, std::vector<float>(2048, 0.0f));
  EXPECT_EQ(renderer.chip_sample(), 0u);
  EXPECT_FALSE(renderer.started());

  // A rejected module never starts the clock.
  std::vector<uint8_t> bad = image;
  bad[0] = 'X';
  EXPECT_NE(renderer.player().player_start(bad.data(), static_cast<u32>(bad.size())), load_accepted);
  renderer.render(out.data(), out.size());
  EXPECT_FALSE(renderer.started());
  EXPECT_EQ(renderer.chip_sample(), 0u);
}

// The chip sample at which a tick's effect begins, as the renderer steps.
struct TickAt {
  uint64_t sample;
  Position after;
};

std::vector<TickAt> reference_ticks(const std::vector<uint8_t>& image, uint64_t samples) {
  host::Session session(image);
  EXPECT_EQ(session.start(), load_accepted);
  std::vector<TickAt> ticks;
  for (;;) {
    if (host::sample_of(session.pc().next_irq()) > samples) break;
    session.tick();
    // Heard from the sample where the virtual PC's clock stands after the
    // tick's port accesses, as the renderer records it.
    uint64_t at = host::sample_of(session.pc().now());
    Player& p = session.player();
    ticks.push_back({at, {at, p.line_no, p.order_pos, p.order_count, session.pc().ticks()}});
  }
  return ticks;
}

uint64_t frame_of(uint64_t sample, int rate = kRate) {
  return (sample * 72 * static_cast<uint64_t>(rate) + 3579545 - 1) / 3579545;
}

TEST(LiveRenderer, PositionAtAFrameIsTheOneOfTheTicksBeforeIt) {
  auto image = module("demo.vdm");
  Started live(image);
  std::vector<float> out(2 * kRate);
  live.renderer.render(out.data(), out.size());
  auto ticks = reference_ticks(image, live.renderer.chip_sample() - 1);
  ASSERT_GT(ticks.size(), 90u);

  // Before the first tick: the position player_start left.
  Position p0 = live.renderer.position_at(0);
  EXPECT_EQ(p0.line_no, 0);
  EXPECT_EQ(p0.order_pos, 0);
  // The first tick reads line 0 and moves line_no to 1.
  EXPECT_EQ(ticks[0].after.line_no, 1);
  EXPECT_EQ(live.renderer.next_change_after(0), frame_of(ticks[0].sample));

  for (size_t i = 0; i + 1 < ticks.size(); ++i) {
    uint64_t from = frame_of(ticks[i].sample);
    uint64_t until = frame_of(ticks[i + 1].sample);
    if (until <= from + 1) continue;
    for (uint64_t f : {from, until - 1}) {
      Position p = live.renderer.position_at(f);
      ASSERT_EQ(p.line_no, ticks[i].after.line_no) << "tick " << i << " frame " << f;
      ASSERT_EQ(p.order_pos, ticks[i].after.order_pos) << "tick " << i;
      ASSERT_EQ(p.order_count, ticks[i].after.order_count);
    }
    // The next change is the next tick that moves the line or the order
    // position; ticks between lines change nothing shown.
    size_t j = i + 1;
    auto same = [](const Position& a, const Position& b) {
      return a.line_no == b.line_no && a.order_pos == b.order_pos && a.order_count == b.order_count;
    };
    while (j < ticks.size() && same(ticks[j].after, ticks[i].after)) ++j;
    if (j < ticks.size()) {
      ASSERT_EQ(live.renderer.next_change_after(from), frame_of(ticks[j].sample)) << "tick " << i;
    }
  }
}

TEST(LiveRenderer, AKeysOperationIsHeardFromTheRenderPositionOn) {
  auto image = module("demo.vdm");
  Started live(image);
  std::vector<float> out(kRate / 2);
  live.renderer.render(out.data(), out.size());
  uint64_t at = live.renderer.chip_sample();
  uint16_t before = live.renderer.position_at(0).order_pos;

  live.renderer.player().player_next_order();
  EXPECT_EQ(live.renderer.player().order_pos, before + 1);
  // Rendered ahead, not yet heard: the frames already rendered keep the old
  // order position; the change is heard from where rendering goes on, give
  // or take the time its own chip writes (a whole chip reset) take on the
  // bus, under 10 ms.
  EXPECT_EQ(live.renderer.position_at(frame_of(at) - 1).order_pos, before);
  uint64_t change = live.renderer.next_change_after(frame_of(at) - 1);
  EXPECT_GE(change + 1, frame_of(at));
  EXPECT_LE(change, frame_of(at) + kRate / 100) << change - frame_of(at) << " frames late";
  EXPECT_EQ(live.renderer.position_at(change).order_pos, before + 1);
  EXPECT_EQ(live.renderer.position_at(change).line_no, 0);
}

// The foreground's operations against a renderer running in another thread:
// every one lands whole between two blocks, and the stream goes on.
TEST(LiveRenderer, ForegroundOperationsWhileTheAudioThreadRenders) {
  auto image = module("demo.vdm");
  Started live(image);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> frames{0};
  std::thread audio([&] {
    std::vector<float> out(512);
    while (!stop) {
      live.renderer.render(out.data(), out.size());
      frames += out.size();
    }
  });
  Player& p = live.renderer.player();
  for (int i = 0; i < 300; ++i) {
    p.player_set_volume(static_cast<u8>(i % 65));
    if (i % 3 == 0) p.player_next_order();
    if (i % 7 == 0) p.player_prev_order();
    std::this_thread::yield();
  }
  p.player_set_volume(64);
  while (frames < 4 * 512) std::this_thread::yield();
  p.player_stop();
  uint64_t after_stop = frames;
  while (frames < after_stop + 4 * 512) std::this_thread::yield();
  stop = true;
  audio.join();
  EXPECT_EQ(p.master_volume, 64);
  // After player_stop no further tick reaches the player.
  std::vector<float> out(4096);
  uint16_t order = p.order_pos;
  uint8_t line = p.line_no;
  live.renderer.render(out.data(), out.size());
  EXPECT_EQ(p.order_pos, order);
  EXPECT_EQ(p.line_no, line);
}

// A key's effect, by construction: the foreground's operation lands where
// rendering has got to, and that is near enough to what the device has been
// handed that the effect is in the very next buffer the device asks for,
// whatever the phase of the resampler's own steps. `handed` is the frames the
// device had been given when the key was read.
struct KeyHeard {
  uint64_t handed;
  uint64_t lands;          // output frame of the chip sample the key's writes reach
  uint64_t first_changed;  // first frame unlike the stream without the key
};

KeyHeard volume_key_between_buffers(const std::vector<uint8_t>& image, int rate, size_t buffer, size_t before,
                                    const std::vector<float>& without) {
  Started live(image, rate);
  std::vector<float> got((before + 2) * buffer);
  for (size_t b = 0; b < before; ++b) live.renderer.render(got.data() + b * buffer, buffer);
  live.renderer.player().player_set_volume(0);  // the core's operation, as the key loop calls it
  uint64_t lands = frame_of(live.renderer.chip_sample(), rate);
  for (size_t b = before; b < before + 2; ++b) live.renderer.render(got.data() + b * buffer, buffer);
  size_t first = 0;
  while (first < got.size() && got[first] == without[first]) ++first;
  return {before * buffer, lands, first};
}

TEST(LiveRenderer, AKeyIsInTheFirstBufferTheDeviceAsksForAfterIt) {
  auto image = module("demo.vdm");
  for (int rate : {44100, 48000, 96000}) {
    const size_t buffer = static_cast<size_t>(AudioDevice::buffer_frames_for(rate));
    const size_t from = static_cast<size_t>(rate) / buffer / 2;  // half a second in, the music going
    const size_t trials = 24;
    std::vector<float> without((from + trials + 2) * buffer);
    {
      Started live(image, rate);
      for (size_t at = 0; at < without.size(); at += buffer) live.renderer.render(without.data() + at, buffer);
    }
    for (size_t before = from; before < from + trials; ++before) {
      KeyHeard k = volume_key_between_buffers(image, rate, buffer, before, without);
      SCOPED_TRACE(testing::Message() << rate << " Hz, buffers of " << buffer << ", key after buffer " << before);
      ASSERT_LT(k.first_changed, without.size()) << "the key changed nothing";
      EXPECT_GE(k.first_changed, k.handed);
      EXPECT_LT(k.first_changed, k.handed + buffer);
      // The effect proper, not only the resampler's ringing before it.
      EXPECT_GE(k.lands, k.handed);
      EXPECT_LT(k.lands, k.handed + buffer) << k.lands - k.handed << " frames past what was handed";
    }
  }
}

// The chip rendered a batch ahead of feeding, and keys made between device
// buffers, some while a batch is partly fed, some in a row, one at the very
// start: the stream, where each key lands and the position shown at every
// buffer are those of rendering no further than feeding, sample for sample.
TEST(LiveRenderer, RenderingAheadIsTakenBackForAKey) {
  auto image = module("demo.vdm");
  struct Key {
    size_t after_buffer;
    void (*op)(Player&);
  };
  const Key keys[] = {
      {0, [](Player& p) { p.player_set_volume(40); }},
      {60, [](Player& p) { p.player_set_volume(0); }},
      {61, [](Player& p) { p.player_set_volume(64); }},
      {75, [](Player& p) { p.player_next_order(); }},
      {76, [](Player& p) { p.player_next_order(); }},
      {90, [](Player& p) { p.player_prev_order(); }},
      {118, [](Player& p) { p.player_stop(); }},
  };
  const size_t buffers = 130;
  for (int rate : {44100, 48000}) {
    const size_t buffer = static_cast<size_t>(AudioDevice::buffer_frames_for(rate));
    for (size_t batch : {LiveRenderer::kBatch, size_t(1000), size_t(300)}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, batches of " << batch);
      Started ahead(image, rate, batch), on_demand(image, rate, 0);
      std::vector<float> a(buffer), b(buffer);
      size_t next_key = 0;
      for (size_t i = 0; i < buffers; ++i) {
        while (next_key < std::size(keys) && keys[next_key].after_buffer == i) {
          keys[next_key].op(ahead.renderer.player());
          keys[next_key].op(on_demand.renderer.player());
          ASSERT_EQ(ahead.renderer.chip_sample(), on_demand.renderer.chip_sample()) << "key " << next_key;
          ++next_key;
        }
        ahead.renderer.render(a.data(), buffer);
        on_demand.renderer.render(b.data(), buffer);
        ASSERT_EQ(a, b) << "buffer " << i;
        const uint64_t handed = (i + 1) * buffer;
        Position pa = ahead.renderer.position_at(handed), pb = on_demand.renderer.position_at(handed);
        ASSERT_EQ(pa.line_no, pb.line_no) << "buffer " << i;
        ASSERT_EQ(pa.order_pos, pb.order_pos) << "buffer " << i;
        uint64_t change = on_demand.renderer.next_change_after(handed);
        if (change != UINT64_MAX) {
          ASSERT_EQ(ahead.renderer.next_change_after(handed), change) << "buffer " << i;
        }
      }
    }
  }
}

// The same through SDL's disk driver, its audio thread and the foreground:
// SDL asks for buffers of the size chosen, and a key read between two of its
// calls is in the next one. The device's thread is held at the call after
// `before` buffers while the foreground makes the key's operation.
class HoldingSource final : public AudioSource {
 public:
  HoldingSource(LiveRenderer& renderer, size_t before) : renderer_(renderer), before_(before) {}
  bool render(float* out, size_t frames) override {
    std::unique_lock<std::mutex> hold(lock_);
    sizes.push_back(frames);
    if (sizes.size() == before_ + 1) {
      waiting_ = true;
      changed_.notify_all();
      changed_.wait(hold, [this] { return !waiting_; });
    }
    bool started = renderer_.render(out, frames);
    if (started) stream.insert(stream.end(), out, out + frames);
    changed_.notify_all();
    return started;
  }
  // Runs `key` while the device waits between its calls; returns the frames
  // handed before it.
  template <class Key>
  size_t between_calls(Key key) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return waiting_; });
    key();
    waiting_ = false;
    changed_.notify_all();
    return stream.size();
  }
  void wait_for(size_t frames) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return stream.size() >= frames; });
  }
  std::vector<size_t> sizes;
  std::vector<float> stream;

 private:
  LiveRenderer& renderer_;
  size_t before_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool waiting_ = false;
};

TEST(LiveRenderer, ThroughSdlsDiskDriverAKeyIsInTheNextBuffer) {
  std::string file = ::testing::TempDir() + "velda-live-disk-" + std::to_string(getpid()) + ".f32";
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
  setenv("SDL_DISKAUDIODELAY", "0", 1);  // as fast as it goes: time plays no part
  auto image = module("demo.vdm");
  AudioDevice device;
  std::string error;
  ASSERT_TRUE(device.open(error)) << error;
  const size_t buffer = static_cast<size_t>(device.buffer_frames());
  EXPECT_EQ(device.buffer_frames(), AudioDevice::buffer_frames_for(device.rate()));
  Started live(image, device.rate());
  const size_t before = 150;
  HoldingSource source(live.renderer, before);
  device.start(source);
  size_t handed = source.between_calls([&] { live.renderer.player().player_set_volume(0); });
  source.wait_for(handed + 2 * buffer);
  device.close();
  std::remove(file.c_str());

  EXPECT_EQ(handed, before * buffer);
  for (size_t frames : source.sizes) ASSERT_EQ(frames, buffer);
  std::vector<float> without(source.stream.size());
  {
    Started alone(image, device.rate());
    for (size_t at = 0; at < without.size(); at += buffer) alone.renderer.render(without.data() + at, buffer);
  }
  size_t first = 0;
  while (first < without.size() && source.stream[first] == without[first]) ++first;
  EXPECT_GE(first, handed);
  EXPECT_LT(first, handed + buffer);
}

}  // namespace
}  // namespace velda::live

// velda-play's engine room: the song being played, on libvelda, as the audio
// device's source.
//
// Two threads use it. The audio thread pulls frames with render(); the
// foreground changes the song (next file, seek, volume, order positions,
// loops) through with_song(), which holds the same lock as render(), so every
// change lands between two blocks of frames. A song is rendered kBlock frames
// at a time; after each block a Snapshot records where the song stood and the
// meters' peaks over that block, at the stream frame where the block ends, so
// the screen can show what is being heard rather than what has been rendered
// ahead.
//
// The stream's frames are counted across songs: the device plays one stream,
// and a snapshot names the song (by its serial) it belongs to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "host/live/audio_device.h"
#include "host/live/wake_fd.h"
#include "velda.h"

namespace velda::play {

struct Snapshot {
  uint64_t frame = 0;       // stream frame the block ends at
  uint64_t serial = 0;      // the song it belongs to (0: none yet)
  velda_position position{};
  uint64_t writes = 0;      // register writes of the song so far
  float levels[VELDA_LEVELS] = {};  // peaks over the block, 0..1
  bool rhythm = false;
  bool ended = false;       // the song has given its last frame
};

// Peak levels and the register writes over a stretch of heard stream.
struct Heard {
  Snapshot at;               // the snapshot in force at the heard frame
  float peaks[VELDA_LEVELS] = {};  // the highest of the blocks heard since the last call
  bool rhythm = false;
  double writes_per_second = 0;    // over the last second heard (chip logs)
};

class Playback final : public live::AudioSource {
 public:
  static constexpr size_t kBlock = 256;

  Playback() = default;
  ~Playback() override;
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;

  void set_rate(int rate) { rate_ = rate; }
  int rate() const { return rate_; }

  // Hands a song to the audio thread, which plays it from its next block; the
  // song given before is closed. `serial` names it in the snapshots. The
  // write count is set up, and the levels when `meters` (the chip works
  // harder for them, so they are kept only when shown). The song is set to
  // low latency, which starts it again: hand it over before rendering it.
  void play(velda_song* song, uint64_t serial, bool meters = true);
  // Closes the song; the stream goes on in silence.
  void stop();

  // Runs `fn` on the current song under the lock; false when there is none.
  bool with_song(const std::function<void(velda_song*)>& fn);

  // A gain on the output, 0..1 (chip logs have no volume of their own).
  void set_gain(float gain);

  // True once the current song has given its last frame (serial of it).
  bool ended(uint64_t& serial);
  // Readable once a song has given its last frame (cleared by
  // drain_ended()): the foreground's wait for the next song to be due.
  int ended_fd() const { return ended_wake_.fd(); }
  void drain_ended();

  bool render(float* out, size_t frames) override;

  // What is heard at stream frame `frame`; peaks cover the blocks heard
  // since the previous call. Frames must not go back between calls.
  Heard heard(uint64_t frame);
  // The first stream frame after `frame` whose snapshot shows another
  // line or order position, or UINT64_MAX when none has been rendered.
  uint64_t next_change_after(uint64_t frame);
  // The stream frame at which the current song gave its last frame, or
  // UINT64_MAX while it plays.
  uint64_t end_frame();

 private:
  static void count_write(void* user, uint64_t, uint8_t, uint8_t);
  void snapshot(uint64_t frame, bool ended);  // lock_ held

  int rate_ = 48000;
  std::mutex lock_;
  velda_song* song_ = nullptr;
  uint64_t serial_ = 0;
  uint64_t writes_ = 0;
  bool ended_ = false;
  uint64_t end_frame_ = UINT64_MAX;
  float gain_ = 1.0f;
  uint64_t frame_ = 0;  // stream frames rendered
  live::WakeFd ended_wake_;

  std::mutex history_lock_;
  std::deque<Snapshot> history_;
  uint64_t peaks_from_ = 0;  // heard() has taken the peaks up to this frame
};

}  // namespace velda::play

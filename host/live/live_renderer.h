// The live player's engine room: a Player on a VirtualPc, the chip renderer
// that clocks the virtual PC by the chip's samples (the same one as offline,
// so the streams are the same), and the resampler to the device rate.
//
// Two threads use it. The audio thread pulls output frames with render();
// the foreground calls the Player's operations (volume, orders, start, stop)
// through the usual core calls. The core brackets every operation that must
// not split a tick with Machine::interrupts_off()/interrupts_on(); here those
// take the engine lock, which the renderer also holds while it renders each
// block of chip samples. So a key's operation lands between two ticks and
// between two blocks, never inside either. Port writes made by the
// foreground outside such a bracket (the chip reset of player_stop, the
// writes of player_start) take the same lock one by one.
//
// The resampler is fed only as far ahead of the device as the frames asked
// for need: short blocks until it has given enough. A key's operation lands
// where feeding has got to, so it is heard in the next buffer the device
// asks for: what the resampler holds back (at most 97 frames at 48 kHz, 181
// at 44.1 kHz) and one short block together are less than one buffer of the
// device (256 frames at either rate).
//
// The chip itself is rendered further ahead, kBatch samples at a time (a
// chip that renders a few hundred samples after each sleep of the audio
// thread finds its tables gone from the cache and costs twice as much a
// sample). The state of the engine and the chip is saved every kCheckpoint
// samples of a batch; a foreground operation first takes the engine back to
// where feeding stands, from the last copy before it, rendering again what
// was fed after that copy and dropping the rest. The engine is deterministic, so this is the state
// it would have had rendering no further than it fed: the stream and where
// a key lands are those of rendering on demand, sample for sample.
//
// Each tick and each foreground operation leaves a record of the position
// (line, order position, order count) at the chip sample where it took
// effect, so the status line can show what the listener hears rather than
// what was rendered ahead. A record that changes what the line shows makes
// change_fd() readable.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/player.h"
#include "host/live/audio_device.h"
#include "host/live/wake_fd.h"
#include "host/renderer.h"
#include "host/virtual_pc.h"

namespace velda::output {
class Resampler;
}

namespace velda::live {

// The position the status line shows, as of one chip sample.
struct Position {
  uint64_t sample;  // chip sample from which it holds
  uint8_t line_no;
  uint16_t order_pos;
  uint16_t order_count;
  uint32_t tick;  // player ticks run by then (what a step back drops is counted in them)
};

class LiveRenderer;

// The machine the live Player runs on: the virtual PC, guarded so that the
// engine lock is taken by the foreground around every operation the core
// brackets with interrupts off and around each port access of its own.
class LockedMachine final : public host::VirtualPc::Guard {
 public:
  explicit LockedMachine(LiveRenderer& renderer) : r_(renderer) {}
  void port_out(u16 port, u8 value) override;
  u8 port_in(u16 port) override;
  void interrupts_off() override;
  void interrupts_on() override;

 private:
  LiveRenderer& r_;
};

class LiveRenderer final : public AudioSource {
 public:
  // Chip samples fed to the resampler at a time: as many as the frames
  // still missing need and kMargin more, at least kMinBlock and at most
  // kBlock. So feeding runs at most kMinBlock samples (1.3 ms) past what the
  // resampler needs for the frames asked for. The margin is as large as
  // that allows: the resampler gives its output in steps, and with a margin
  // of 16 a third of the device's calls fed it twice (each call of soxr has
  // a cost of its own, out of the cache after the device's sleep).
  static constexpr size_t kBlock = 512;
  static constexpr size_t kMinBlock = 64;
  static constexpr size_t kMargin = 64;
  // Chip samples rendered at a time, ahead of feeding (82 ms; sixteen
  // device buffers at 44.1 and 48 kHz), kBlock at a time under the lock,
  // the engine saved every kCheckpoint: a step back renders again at most
  // kCheckpoint samples.
  static constexpr size_t kBatch = 4096;
  static constexpr size_t kCheckpoint = 1024;
  static_assert(kCheckpoint % kBlock == 0, "checkpoints fall between blocks");

  // The output rate may be given later, before the clock starts. A batch
  // of 0 renders no further than it feeds.
  explicit LiveRenderer(int output_rate = 0, size_t batch = kBatch);
  void set_output_rate(int output_rate);
  ~LiveRenderer() override;
  LiveRenderer(const LiveRenderer&) = delete;
  LiveRenderer& operator=(const LiveRenderer&) = delete;

  Player& player() { return player_; }
  int output_rate() const { return output_rate_; }

  // The next `frames` output frames at the output rate. Until the player's
  // clock has been installed, frames are silent and the chip does not run,
  // so sample 0 of the chip stream is the first after player_start; false is
  // returned for such frames, which are no part of the stream.
  bool render(float* out, size_t frames) override;

  // True once the clock has been installed (player_start accepted).
  bool started() const { return started_; }

  // The position in force at output frame `frame`. Records older than it
  // are dropped: frames must not go back between calls.
  Position position_at(uint64_t frame);
  // The first output frame after `frame` at which the position changes (a
  // record with another line, order position or count) as far as rendered,
  // or UINT64_MAX when no change has been rendered yet.
  uint64_t next_change_after(uint64_t frame);

  // The chip sample a foreground operation made now takes effect from:
  // what has been fed to the resampler (tests).
  uint64_t chip_sample();

  // Readable once a record has been made that shows another line, order
  // position or order count than the one before it (cleared by
  // drain_change()): the key loop's wait for a change not rendered yet.
  int change_fd() const { return change_.fd(); }
  void drain_change();

 private:
  friend class LockedMachine;

  void lock_engine();                        // the foreground's way in: it is waited for
  void render_chip(int16_t* out, size_t n);  // engine lock held
  void take(int16_t* out, size_t n);         // engine lock held: the next n samples to feed
  void step_back();                          // engine lock held: rendering back to where feeding is
  void record(uint64_t sample);              // engine lock held
  uint64_t frame_of(uint64_t sample) const;
  uint64_t sample_of_frame(uint64_t frame) const;

  int output_rate_ = 0;
  host::VirtualPc pc_;
  LockedMachine machine_;
  Player player_;
  host::ChipRenderer chip_{pc_};  // the chip, fed at the samples the writes were made
  std::unique_ptr<output::Resampler> resampler_;
  std::vector<float> fifo_;
  size_t fifo_pos_ = 0;

  // The engine lock. Recursive because a foreground operation holds it from
  // interrupts_off to interrupts_on while its own port writes take it again.
  std::recursive_mutex engine_;
  std::atomic<bool> started_{false};
  // Threads waiting for the engine lock: a batch being rendered stops at
  // the end of its block for them.
  std::atomic<int> waiting_{0};
  // Set while the renderer's own thread renders under the lock: the port
  // accesses of the timer interrupts it runs are none of the foreground's.
  bool rendering_ = false;
  // Set while a step back renders again what was rendered once.
  bool replaying_ = false;

  // The batch rendered ahead: ahead_[0, ahead_size_) are the chip samples
  // up to where the chip stands, of which the first ahead_used_ have been fed.
  size_t batch_;
  std::vector<int16_t> ahead_;
  size_t ahead_size_ = 0;
  size_t ahead_used_ = 0;
  // The engine at each checkpoint of the batch, from its first sample on.
  struct Saved {
    explicit Saved(const Player& p) : player(p) {}
    Player player;
    host::VirtualPc::State pc;
    host::ChipRenderer::Snapshot chip;
  };
  std::vector<Saved> saved_;

  std::mutex history_lock_;
  std::deque<Position> history_;
  Position signalled_{};  // the shown position of the last record that signalled
  WakeFd change_;
};

}  // namespace velda::live

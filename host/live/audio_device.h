// An audio device through SDL2 (the default one, or one named), fed from an
// AudioSource in SDL's audio callback. Mono 32-bit float at the device's
// preferred rate (48000 Hz when the driver does not say); SDL converts to
// whatever the device takes.
//
// SDL does not tell the play position; PlayClock estimates it.
//
// The sound library under SDL (ALSA) writes its own complaints to the error
// stream when a card is missing or a configuration is odd; they are turned
// off before SDL starts, so they never reach the terminal.
#pragma once

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/live/wake_fd.h"

namespace velda::live {

// What the device plays: the next `frames` frames of the stream into `out`.
// False when the frames given are no part of the stream (silence before it
// starts): they do not move the play clock.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  virtual bool render(float* out, size_t frames) = 0;
};

// Where the device plays, from when it asked for each buffer: when SDL asks
// for a buffer, the one handed over before it starts playing, and it moves on
// with the clock from there, never past its own end.
class PlayClock {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PlayClock(int rate = 0) : rate_(rate) {}
  void set_rate(int rate) { rate_ = rate; }
  // A buffer of `frames` frames was handed over at `at`.
  void buffer(uint64_t frames, Clock::time_point at);
  // The output frame being heard at `now`.
  uint64_t heard(Clock::time_point now) const;
  // When the frame being heard reaches `frame`, should the device go on
  // asking at its pace; `now` plus a little before the first buffer.
  Clock::time_point when(uint64_t frame, Clock::time_point now) const;

 private:
  int rate_;
  bool called_ = false;
  uint64_t delivered_ = 0;  // frames handed over before the latest buffer
  uint64_t last_frames_ = 0;
  Clock::time_point last_call_;
};

// Starts SDL's audio with the player's settings (no signal handlers of its
// own, its log and the sound library's chatter silenced). False with SDL's
// reason when no audio driver can be started. Each call is matched by
// audio_quit().
bool audio_init(std::string& error);
void audio_quit();

// The names of the output devices SDL's driver knows (audio_init first).
std::vector<std::string> audio_device_names();

class AudioDevice {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFallbackRate = 48000;
  // The frames SDL asks for at a time at `rate`: the largest power of two of
  // at most 6 ms (256 at 44.1 and 48 kHz, 512 at 96 kHz). What a key waits
  // for is counted in these: the next buffer asked for holds its effect, and
  // SDL's ALSA back end keeps two of them queued in the device.
  static int buffer_frames_for(int rate);

  AudioDevice() = default;
  ~AudioDevice() { close(); }
  AudioDevice(const AudioDevice&) = delete;
  AudioDevice& operator=(const AudioDevice&) = delete;

  // Opens the device, paused: the default one, or the output device called
  // `name`. On failure returns false with SDL's reason.
  bool open(std::string& error, const char* name = nullptr);
  int rate() const { return rate_; }
  // The frames SDL asks for in each call, as opened.
  int buffer_frames() const { return buffer_frames_; }
  // Starts pulling frames from `source`.
  void start(AudioSource& source);
  // Stops and restarts the device's calls; while paused it plays silence and
  // the stream stands still.
  void pause(bool paused);
  void close();
  bool is_open() const { return device_ != 0; }

  // False once the device has stopped on its own (lost, or a write failed);
  // a pause asked for is no failure.
  bool healthy();
  // Readable after SDL has asked for a buffer (cleared by drain_wake()): the
  // heard position has moved on.
  int wake_fd() const { return wake_ ? wake_->fd() : -1; }
  void drain_wake();

  // The output frame being heard at `now`.
  uint64_t heard_frame(Clock::time_point now);
  // When the frame being heard will reach `frame`, should the device go on
  // at its pace.
  Clock::time_point when_heard(uint64_t frame);

 private:
  static void callback(void* self, Uint8* stream, int bytes);

  SDL_AudioDeviceID device_ = 0;
  std::optional<WakeFd> wake_;          // while the device is open
  std::atomic<bool> wake_armed_{true};  // no call has signalled wake_ since drain_wake()
  bool sdl_up_ = false;
  int rate_ = 0;
  int buffer_frames_ = 0;
  AudioSource* source_ = nullptr;
  bool paused_ = false;

  std::mutex lock_;
  PlayClock clock_;
};

}  // namespace velda::live

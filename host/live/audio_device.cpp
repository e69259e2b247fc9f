#include "host/live/audio_device.h"

#include <algorithm>

#ifdef VELDA_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif

namespace velda::live {

namespace {
// SDL's log (its drivers' notices) would go to the error stream, which the
// player keeps silent.
void discard_log(void*, int, SDL_LogPriority, const char*) {}

#ifdef VELDA_HAVE_ALSA
// ALSA's messages ("ALSA lib pcm.c:...: unknown PCM ...") go to the error
// stream by default; SDL opens ALSA through the same shared library, so
// one handler set here covers SDL's calls too.
void discard_alsa(const char*, int, const char*, int, const char*, ...) {}
#endif
}  // namespace

bool audio_init(std::string& error) {
  SDL_LogSetOutputFunction(discard_log, nullptr);
#ifdef VELDA_HAVE_ALSA
  snd_lib_error_set_handler(discard_alsa);
#endif
  // The player handles its own signals; SDL must not turn them into events.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    error = SDL_GetError();
    return false;
  }
  return true;
}

void audio_quit() { SDL_QuitSubSystem(SDL_INIT_AUDIO); }

std::vector<std::string> audio_device_names() {
  std::vector<std::string> names;
  int n = SDL_GetNumAudioDevices(0);
  for (int i = 0; i < n; ++i) {
    const char* name = SDL_GetAudioDeviceName(i, 0);
    if (name) names.emplace_back(name);
  }
  return names;
}

int AudioDevice::buffer_frames_for(int rate) {
  int frames = 16;
  while (frames * 2 <= rate * 6 / 1000) frames *= 2;
  return frames;
}

bool AudioDevice::open(std::string& error, const char* name) {
  if (!audio_init(error)) return false;
  sdl_up_ = true;

  SDL_AudioSpec preferred;
  SDL_zero(preferred);
  int rate = kFallbackRate;
  if (name) {
    // Some drivers open whatever name they are given: only a device the
    // driver lists is taken.
    bool found = false;
    int n = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < n; ++i) {
      const char* each = SDL_GetAudioDeviceName(i, 0);
      if (!each || SDL_strcmp(each, name) != 0) continue;
      found = true;
      if (SDL_GetAudioDeviceSpec(i, 0, &preferred) == 0 && preferred.freq > 0) rate = preferred.freq;
    }
    if (!found) {
      error = "no such device";
      close();
      return false;
    }
  } else if (SDL_GetDefaultAudioInfo(nullptr, &preferred, 0) == 0 && preferred.freq > 0) {
    rate = preferred.freq;
  }

  SDL_AudioSpec want, have;
  SDL_zero(want);
  want.freq = rate;
  want.format = AUDIO_F32SYS;
  want.channels = 1;
  want.samples = static_cast<Uint16>(buffer_frames_for(rate));
  want.callback = &AudioDevice::callback;
  want.userdata = this;
  device_ = SDL_OpenAudioDevice(name, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
  if (device_ == 0) {
    error = SDL_GetError();
    close();
    return false;
  }
  rate_ = have.freq;
  buffer_frames_ = have.samples;
  clock_.set_rate(rate_);
  wake_.emplace();
  return true;
}

void AudioDevice::start(AudioSource& source) {
  SDL_LockAudioDevice(device_);
  source_ = &source;
  SDL_UnlockAudioDevice(device_);
  SDL_PauseAudioDevice(device_, 0);
}

void AudioDevice::pause(bool paused) {
  if (device_ == 0) return;
  paused_ = paused;
  SDL_PauseAudioDevice(device_, paused ? 1 : 0);
}

void AudioDevice::close() {
  if (device_ != 0) SDL_CloseAudioDevice(device_);
  device_ = 0;
  wake_.reset();
  if (sdl_up_) audio_quit();
  sdl_up_ = false;
}

bool AudioDevice::healthy() {
  return device_ != 0 && SDL_GetAudioDeviceStatus(device_) == (paused_ ? SDL_AUDIO_PAUSED : SDL_AUDIO_PLAYING);
}

void AudioDevice::drain_wake() {
  if (wake_) wake_->drain();
  wake_armed_.store(true);
}

void AudioDevice::callback(void* userdata, Uint8* stream, int bytes) {
  auto* self = static_cast<AudioDevice*>(userdata);
  size_t frames = static_cast<size_t>(bytes) / sizeof(float);
  float* out = reinterpret_cast<float*>(stream);
  // Silence handed over before the clock started is no part of the stream.
  if (!self->source_ || !self->source_->render(out, frames)) {
    std::fill(out, out + frames, 0.0f);
    return;
  }
  {
    std::lock_guard<std::mutex> hold(self->lock_);
    self->clock_.buffer(frames, Clock::now());
  }
  // Once readable, the fd stays so until drained: one write is enough.
  if (self->wake_ && self->wake_armed_.exchange(false)) self->wake_->signal();
}

uint64_t AudioDevice::heard_frame(Clock::time_point now) {
  std::lock_guard<std::mutex> hold(lock_);
  return clock_.heard(now);
}

AudioDevice::Clock::time_point AudioDevice::when_heard(uint64_t frame) {
  std::lock_guard<std::mutex> hold(lock_);
  return clock_.when(frame, Clock::now());
}

void PlayClock::buffer(uint64_t frames, Clock::time_point at) {
  if (called_) delivered_ += last_frames_;
  called_ = true;
  last_frames_ = frames;
  last_call_ = at;
}

uint64_t PlayClock::heard(Clock::time_point now) const {
  if (!called_ || rate_ <= 0) return 0;
  uint64_t start = delivered_ > last_frames_ ? delivered_ - last_frames_ : 0;
  uint64_t playing = delivered_ - start;
  double since = std::chrono::duration<double>(now - last_call_).count();
  uint64_t advanced = since <= 0 ? 0 : static_cast<uint64_t>(since * rate_);
  return start + std::min(advanced, playing);
}

PlayClock::Clock::time_point PlayClock::when(uint64_t frame, Clock::time_point now) const {
  if (!called_ || rate_ <= 0) return now + std::chrono::milliseconds(5);
  uint64_t start = delivered_ > last_frames_ ? delivered_ - last_frames_ : 0;
  uint64_t target = std::max(frame, start);
  auto offset = std::chrono::duration<double>(static_cast<double>(target - start) / rate_);
  return last_call_ + std::chrono::duration_cast<Clock::duration>(offset);
}

}  // namespace velda::live

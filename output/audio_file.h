// Audio files through libsndfile: WAV or FLAC, 16-bit PCM or 32-bit float,
// one or two channels (two carry the same signal), any sample rate.
//
// The file is written through an AtomicFile: it appears at its path only
// after commit() succeeded; a failed or abandoned writer leaves nothing
// behind. All failures are velda::output::Error naming the target file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "output/atomic_file.h"

typedef struct sf_private_tag SNDFILE;

namespace velda::output {

namespace detail { struct FdIo; }
enum class AudioContainer { FromExtension, Wav, Flac };
enum class AudioSampleFormat { Pcm16, Float32 };

struct AudioFileOptions {
  AudioContainer container = AudioContainer::FromExtension;  // ".wav" / ".flac", any case
  AudioSampleFormat sample_format = AudioSampleFormat::Pcm16;
  int channels = 2;           // 1 or 2
  int sample_rate = 48000;    // Hz, > 0
};

// The container a path's extension asks for; throws Error for any other.
AudioContainer container_from_path(const std::string& path);

class AudioFileWriter {
 public:
  AudioFileWriter(const std::string& path, const AudioFileOptions& options);
  ~AudioFileWriter();
  AudioFileWriter(const AudioFileWriter&) = delete;
  AudioFileWriter& operator=(const AudioFileWriter&) = delete;

  // Mono frames; with two channels each goes to both. Floats are full scale
  // at +-1.0 (clipped when written as 16-bit).
  void write(const float* frames, size_t count);
  void write(const int16_t* frames, size_t count);
  // Finishes the file and moves it into place.
  void commit();

  uint64_t frames_written() const { return frames_; }

 private:
  template <typename T>
  void write_frames(const T* frames, size_t count);
  void fail(const std::string& what);

  AudioFileOptions options_;
  AtomicFile file_;
  std::unique_ptr<detail::FdIo> io_;
  SNDFILE* sf_ = nullptr;
  uint64_t frames_ = 0;
};

}  // namespace velda::output

// Audio encoders for the formats people share: WAV, FLAC, Ogg Vorbis, Opus
// and MP3, to a file (written whole or not at all, see atomic_file.h) or to
// standard output. Each takes mono float frames (full scale 1.0 = int16
// 32768) and writes them on one or two channels (two carry the same signal).
//
// Tags: WAV carries the title, comment and encoder in LIST/INFO (INAM, ICMT,
// ISFT) and the loop in a smpl chunk; FLAC, Ogg Vorbis and Opus carry TITLE,
// COMMENT, ENCODER and the loop as LOOPSTART / LOOPLENGTH Vorbis comments (in
// samples at the file's rate; for Opus at 48 kHz); MP3 carries ID3v2 title,
// comment and encoder, and no loop.
//
// WAV on standard output: when it is seekable the sizes are patched at the
// end; otherwise the RIFF and data sizes are FFFFFFFFh ("to the end").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "output/chiplog.h"  // Error

namespace velda::output {

enum class AudioFormat { Wav, Flac, Vorbis, Opus, Mp3 };

// "wav", "flac", "ogg", "opus", "mp3" (any case) and their formats.
bool audio_format_from_name(const std::string& name, AudioFormat& format);
const char* audio_format_name(AudioFormat format);  // "wav", "flac", "ogg", "opus", "mp3"

struct AudioTags {
  std::string title, comment, encoder;  // UTF-8; empty ones are left out
};

struct EncoderOptions {
  AudioFormat format = AudioFormat::Wav;
  int rate = 48000;
  int channels = 2;            // 1 or 2
  bool float_samples = false;  // WAV only: 32-bit float instead of 16-bit PCM
  double quality = 0.5;        // Ogg Vorbis, Opus, MP3: 0 (smallest) .. 1 (best)
  AudioTags tags;
  uint64_t total_frames = 0;   // the length when known in advance (FLAC's header on a pipe), else 0
  bool has_loop = false;       // loop_start .. loop_start + loop_length - 1 at `rate`
  uint64_t loop_start = 0;
  uint64_t loop_length = 0;
  bool concurrent = false;     // leave work to another thread's help() calls (FLAC)
};

// Why a format cannot take these options ("" when it can): the rates Opus
// and MP3 take, float samples outside WAV, the channel count.
std::string check_encoder_options(const EncoderOptions& options);

class AudioEncoder {
 public:
  virtual ~AudioEncoder() = default;
  // Mono frames, full scale 1.0; 16-bit formats round and clip.
  virtual void write(const float* frames, size_t count) = 0;
  // Finishes the stream and, for a file, moves it into place.
  virtual void finish() = 0;
  // Another thread may call this beside write() (not beside finish()): it
  // does a piece of the work write() left waiting with options.concurrent
  // (FLAC: its MD5 signature), false when none is (always, without).
  virtual bool help() { return false; }
};

// Opens an encoder writing to `path` ("-": standard output). Throws Error
// naming the file.
std::unique_ptr<AudioEncoder> open_encoder(const std::string& path, const EncoderOptions& options);

}  // namespace velda::output

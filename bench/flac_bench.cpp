// libFLAC's settings on a render's samples: how fast each encodes and how
// large the file comes out, for choosing the one velda-render uses. The
// render is stereo with both channels the same, so there are three kinds of
// rows: libFLAC given both channels; libFLAC given the one channel (what
// velda-render's encoder gives it; these sizes add the 3 bytes a frame of
// the copied channel, and their times leave out the copy's own MD5
// signature of both channels); and velda-render's encoder itself (the one
// channel made stereo, with the signature, at level 5 with LPC order 7),
// writing a file to $TMPDIR.
// Prints figures; asserts nothing. Pin it to one core.
//
//   flac_bench FILE [RUNS]     (any file libsndfile reads, e.g. a render's
//                               WAV; RUNS default 5, the median is printed)
#include <FLAC/stream_encoder.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "output/encoder.h"

// Exported by libFLAC but left out of its public headers.
extern "C" FLAC_API FLAC__bool FLAC__stream_encoder_disable_fixed_subframes(FLAC__StreamEncoder* encoder,
                                                                            FLAC__bool value);

namespace {

using Apply = std::function<void(FLAC__StreamEncoder*)>;

struct Setting {
  const char* name;
  unsigned channels;  // given to libFLAC
  Apply apply;
};

FLAC__StreamEncoderWriteStatus count(const FLAC__StreamEncoder*, const FLAC__byte*, size_t bytes, unsigned,
                                     unsigned, void* user) {
  *static_cast<size_t*>(user) += bytes;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

Apply level(unsigned n, Apply more = nullptr) {
  return [n, more](FLAC__StreamEncoder* e) {
    FLAC__stream_encoder_set_compression_level(e, n);
    if (more) more(e);
  };
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: flac_bench FILE [RUNS]\n");
    return 2;
  }
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  SF_INFO info{};
  SNDFILE* f = sf_open(argv[1], SFM_READ, &info);
  if (!f) {
    std::fprintf(stderr, "flac_bench: %s: %s\n", argv[1], sf_strerror(nullptr));
    return 1;
  }
  std::vector<short> mono(size_t(info.frames));
  std::vector<short> frame(size_t(info.channels));
  for (auto& s : mono) {
    sf_readf_short(f, frame.data(), 1);
    s = frame[0];
  }
  sf_close(f);
  std::vector<FLAC__int32> one(mono.begin(), mono.end()), stereo(mono.size() * 2);
  for (size_t i = 0; i < mono.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
  std::vector<float> frames(mono.size());
  for (size_t i = 0; i < mono.size(); ++i) frames[i] = float(mono[i]) / 32768.0f;
  const double seconds = double(mono.size()) / info.samplerate;
  const size_t copy_bytes = 3 * ((mono.size() + 4095) / 4096);  // the copied channel's subframes at level 5's block size

  auto loose = [](FLAC__StreamEncoder* e) { FLAC__stream_encoder_set_loose_mid_side_stereo(e, true); };
  const Setting settings[] = {
      {"stereo, level 5", 2, level(5)},
      {"stereo, level 5, loose mid-side", 2, level(5, loose)},
      {"stereo, level 2, loose mid-side", 2, level(2, loose)},
      {"one channel, level 5", 1, level(5)},
      {"one channel, level 5, LPC order 4", 1,
       level(5, [](FLAC__StreamEncoder* e) { FLAC__stream_encoder_set_max_lpc_order(e, 4); })},
      {"one channel, level 5, blocks of 4608", 1,
       level(5, [](FLAC__StreamEncoder* e) { FLAC__stream_encoder_set_blocksize(e, 4608); })},
      {"one channel, level 5, no fixed", 1,
       level(5, [](FLAC__StreamEncoder* e) { FLAC__stream_encoder_disable_fixed_subframes(e, true); })},
      {"one channel, level 5, LPC order 6", 1,
       level(5, [](FLAC__StreamEncoder* e) { FLAC__stream_encoder_set_max_lpc_order(e, 6); })},
      {"one channel, level 5, LPC order 7 (ours)", 1,
       level(5, [](FLAC__StreamEncoder* e) { FLAC__stream_encoder_set_max_lpc_order(e, 7); })},
      {"one channel, level 4", 1, level(4)},
      {"one channel, level 3", 1, level(3)},
      {"one channel, level 2", 1, level(2)},
      {"one channel, level 0", 1, level(0)},
  };
  std::printf("%s: %.1f s at %d Hz, stereo, channels equal; median of %d\n", argv[1], seconds, info.samplerate, runs);
  auto print = [&](const char* name, double t, size_t bytes) {
    std::printf("%-36s %6.0fx real time  %8zu bytes (%.1f kbit/s)\n", name, seconds / t, bytes,
                8.0 * double(bytes) / seconds / 1000);
  };
  for (const Setting& s : settings) {
    std::vector<double> times;
    size_t bytes = 0;
    for (int r = 0; r < runs; ++r) {
      bytes = 0;
      FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
      FLAC__stream_encoder_set_channels(e, s.channels);
      FLAC__stream_encoder_set_bits_per_sample(e, 16);
      FLAC__stream_encoder_set_sample_rate(e, unsigned(info.samplerate));
      s.apply(e);
      FLAC__stream_encoder_init_stream(e, count, nullptr, nullptr, nullptr, &bytes);
      auto t0 = std::chrono::steady_clock::now();
      for (size_t at = 0; at < mono.size(); at += 4096) {
        unsigned n = unsigned(std::min<size_t>(4096, mono.size() - at));
        if (s.channels == 2) {
          FLAC__stream_encoder_process_interleaved(e, stereo.data() + 2 * at, n);
        } else {
          const FLAC__int32* channel[1] = {one.data() + at};
          FLAC__stream_encoder_process(e, channel, n);
        }
      }
      FLAC__stream_encoder_finish(e);
      times.push_back(seconds_since(t0));
      FLAC__stream_encoder_delete(e);
    }
    print(s.name, median(times), s.channels == 1 ? bytes + copy_bytes : bytes);
  }

  // velda-render's encoder, from float frames to a stereo file.
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/flac_bench-" + std::to_string(getpid()) + ".flac";
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    velda::output::EncoderOptions o;
    o.format = velda::output::AudioFormat::Flac;
    o.rate = info.samplerate;
    auto t0 = std::chrono::steady_clock::now();
    auto enc = velda::output::open_encoder(path, o);
    for (size_t at = 0; at < frames.size(); at += 4096)
      enc->write(frames.data() + at, std::min<size_t>(4096, frames.size() - at));
    enc->finish();
    times.push_back(seconds_since(t0));
  }
  FILE* out = std::fopen(path.c_str(), "rb");
  size_t bytes = 0;
  if (out) {
    std::fseek(out, 0, SEEK_END);
    bytes = size_t(std::ftell(out));
    std::fclose(out);
  }
  std::remove(path.c_str());
  print("velda-render's encoder (file, MD5)", median(times), bytes);
  return 0;
}

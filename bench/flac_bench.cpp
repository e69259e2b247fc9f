// libFLAC's settings on a render's samples: how fast each encodes and how
// large the file comes out, for choosing the one velda-render uses. The
// render is stereo with both channels the same. Prints figures; asserts
// nothing.
//
//   flac_bench FILE [RUNS]     (any file libsndfile reads, e.g. a render's
//                               WAV; RUNS default 5, the median is printed)
#include <FLAC/stream_encoder.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

struct Setting {
  const char* name;
  std::function<void(FLAC__StreamEncoder*)> apply;
};

FLAC__StreamEncoderWriteStatus count(const FLAC__StreamEncoder*, const FLAC__byte*, size_t bytes, unsigned,
                                     unsigned, void* user) {
  *static_cast<size_t*>(user) += bytes;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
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
  std::vector<FLAC__int32> stereo(mono.size() * 2);
  for (size_t i = 0; i < mono.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
  const double seconds = double(mono.size()) / info.samplerate;

  const Setting settings[] = {
      {"level 5", [](FLAC__StreamEncoder* e) { FLAC__stream_encoder_set_compression_level(e, 5); }},
      {"level 5, loose mid-side",
       [](FLAC__StreamEncoder* e) {
         FLAC__stream_encoder_set_compression_level(e, 5);
         FLAC__stream_encoder_set_loose_mid_side_stereo(e, true);
       }},
      {"level 4 (loose mid-side)", [](FLAC__StreamEncoder* e) { FLAC__stream_encoder_set_compression_level(e, 4); }},
      {"level 2, loose mid-side",
       [](FLAC__StreamEncoder* e) {
         FLAC__stream_encoder_set_compression_level(e, 2);
         FLAC__stream_encoder_set_loose_mid_side_stereo(e, true);
       }},
      {"level 1 (loose mid-side)", [](FLAC__StreamEncoder* e) { FLAC__stream_encoder_set_compression_level(e, 1); }},
      {"level 5, loose, LPC order 4",
       [](FLAC__StreamEncoder* e) {
         FLAC__stream_encoder_set_compression_level(e, 5);
         FLAC__stream_encoder_set_loose_mid_side_stereo(e, true);
         FLAC__stream_encoder_set_max_lpc_order(e, 4);
       }},
      {"level 5, loose, LPC order 2",
       [](FLAC__StreamEncoder* e) {
         FLAC__stream_encoder_set_compression_level(e, 5);
         FLAC__stream_encoder_set_loose_mid_side_stereo(e, true);
         FLAC__stream_encoder_set_max_lpc_order(e, 2);
       }},
      {"level 5, loose, partitions to 3",
       [](FLAC__StreamEncoder* e) {
         FLAC__stream_encoder_set_compression_level(e, 5);
         FLAC__stream_encoder_set_loose_mid_side_stereo(e, true);
         FLAC__stream_encoder_set_max_residual_partition_order(e, 3);
       }},
      {"level 5, loose, rectangle window",
       [](FLAC__StreamEncoder* e) {
         FLAC__stream_encoder_set_compression_level(e, 5);
         FLAC__stream_encoder_set_loose_mid_side_stereo(e, true);
         FLAC__stream_encoder_set_apodization(e, "rectangle");
       }},
  };
  std::printf("%s: %.1f s at %d Hz, stereo, channels equal; median of %d\n", argv[1], seconds, info.samplerate, runs);
  for (const Setting& s : settings) {
    std::vector<double> times;
    size_t bytes = 0;
    for (int r = 0; r < runs; ++r) {
      bytes = 0;
      FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
      FLAC__stream_encoder_set_channels(e, 2);
      FLAC__stream_encoder_set_bits_per_sample(e, 16);
      FLAC__stream_encoder_set_sample_rate(e, unsigned(info.samplerate));
      s.apply(e);
      FLAC__stream_encoder_init_stream(e, count, nullptr, nullptr, nullptr, &bytes);
      auto t0 = std::chrono::steady_clock::now();
      for (size_t at = 0; at < mono.size(); at += 4096) {
        unsigned n = unsigned(std::min<size_t>(4096, mono.size() - at));
        FLAC__stream_encoder_process_interleaved(e, stereo.data() + 2 * at, n);
      }
      FLAC__stream_encoder_finish(e);
      times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      FLAC__stream_encoder_delete(e);
    }
    std::sort(times.begin(), times.end());
    double t = times[times.size() / 2];
    std::printf("%-34s %6.0fx real time  %8zu bytes (%.1f kbit/s)\n", s.name, seconds / t, bytes,
                8.0 * double(bytes) / seconds / 1000);
  }
  return 0;
}

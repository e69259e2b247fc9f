// Prints how close lossy renders come to the lossless one: for each FILE,
// its bit rate and its signal-to-noise ratio against REF (the same render as
// WAV or FLAC), both decoded by libsndfile, sample for sample.
//
//   codec_snr REF FILE...
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <sys/stat.h>
#include <vector>

static bool load(const char* path, std::vector<float>& mono, int& rate) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path, SFM_READ, &info);
  if (!f) return false;
  std::vector<float> frames(size_t(info.frames) * size_t(info.channels));
  sf_count_t got = sf_readf_float(f, frames.data(), info.frames);
  sf_close(f);
  mono.resize(size_t(got));
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = frames[i * size_t(info.channels)];
  rate = info.samplerate;
  return true;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: codec_snr REF FILE...\n");
    return 2;
  }
  std::vector<float> ref;
  int rate = 0;
  if (!load(argv[1], ref, rate)) return std::fprintf(stderr, "cannot read %s\n", argv[1]), 1;
  for (int i = 2; i < argc; ++i) {
    std::vector<float> x;
    int r = 0;
    struct stat st;
    if (!load(argv[i], x, r) || stat(argv[i], &st) != 0) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      continue;
    }
    // The lag (a codec's delay not taken off) that fits best, over the
    // first 200,000 samples; 0 when the file is aligned.
    auto noise_at = [&](long lag, size_t limit) {
      double e = 0;
      for (size_t k = 1000; k < limit && k < ref.size(); ++k) {
        long j = long(k) + lag;
        if (j < 0 || size_t(j) >= x.size()) continue;
        e += double(x[size_t(j)] - ref[k]) * (x[size_t(j)] - ref[k]);
      }
      return e;
    };
    long best = 0;
    double least = noise_at(0, 200000);
    for (long lag = -1000; lag <= 1000; ++lag) {
      double e = noise_at(lag, 200000);
      if (e < least) least = e, best = lag;
    }
    size_t n = std::min(x.size(), ref.size());
    double signal = 0;
    for (size_t k = 1000; k < n; ++k) signal += double(ref[k]) * ref[k];
    double noise = noise_at(best, n);
    double kbps = double(st.st_size) * 8 / (double(ref.size()) / rate) / 1000;
    std::printf("%-40s %7.1f kbit/s  SNR %6.2f dB  lag %ld  (%zu of %zu samples)\n", argv[i], kbps,
                10 * std::log10(signal / noise), best, x.size(), ref.size());
  }
  return 0;
}

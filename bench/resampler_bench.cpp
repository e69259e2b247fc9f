// The resampler from the chip's rate to the usual device rates, as the live
// players make it and as renders do: how transparent it is, how much output
// it holds back (what a live key waits for) and how fast it goes, next to
// soxr's very-high-quality recipe with its default sizes for comparison.
// Prints figures; asserts nothing.
//
//   resampler_bench [--runs N]
//
// For each output rate:
//   flat      the largest gain error of a sine from 20 Hz to 20 kHz, in dB;
//   residual  the largest RMS of what is left of a sine's output once the
//             sine itself (amplitude and phase fitted) is taken out, in dB
//             of full scale; the int16 input's own quantisation noise is
//             -101.1 dB, the floor of a 16-bit stream;
//   held back the most output frames the resampler has not given yet for
//             the input it has taken, fed 16 chip samples at a time;
//   speed     nanoseconds per chip sample, fed 256 at a time (median of N
//             runs, default 5; pin the program to one core).
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "output/resampler.h"

namespace {

using velda::output::kChipRate;
using velda::output::Resampler;

using Process = std::function<void(const int16_t*, size_t, std::vector<float>&)>;
using Make = std::function<Process(double rate)>;

// Ours, made for the live players or for renders.
Process ours(double rate, Resampler::Use use) {
  auto r = std::make_shared<Resampler>(rate, use, Resampler::Output::Float32);
  return [r](const int16_t* in, size_t n, std::vector<float>& out) { r->process(in, n, out); };
}
Process live(double rate) { return ours(rate, Resampler::Use::Live); }
Process render(double rate) { return ours(rate, Resampler::Use::Render); }

// soxr's very-high-quality recipe with its default DFT sizes.
Process very_high(double rate) {
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
  soxr_error_t err = nullptr;
  std::shared_ptr<soxr> s(soxr_create(kChipRate, rate, 1, &err, &io, &q, nullptr), soxr_delete);
  if (err) {
    std::fprintf(stderr, "soxr: %s\n", err);
    std::exit(1);
  }
  return [s](const int16_t* in, size_t n, std::vector<float>& out) {
    size_t idone = 0;
    while (n > 0) {
      size_t at = out.size(), odone = 0;
      out.resize(at + n + 4096);
      soxr_process(s.get(), in, n, &idone, out.data() + at, n + 4096, &odone);
      out.resize(at + odone);
      in += idone;
      n -= idone;
    }
  };
}

struct Quality {
  double worst_gain_db = 0;
  double worst_residual_db = -400;
  double worst_residual_hz = 0;
};

Quality quality(const Make& make, double rate) {
  Quality q;
  std::vector<double> tones;
  for (double f = 20; f < 1000; f *= 2) tones.push_back(f);
  for (double f = 1000; f <= Resampler::kFlatTo; f += 1000) tones.push_back(f);
  for (double f : tones) {
    std::vector<int16_t> in(static_cast<size_t>(kChipRate));
    for (size_t i = 0; i < in.size(); ++i)
      in[i] = static_cast<int16_t>(std::lrint(16384 * std::sin(2 * M_PI * f * double(i) / kChipRate)));
    std::vector<float> out;
    make(rate)(in.data(), in.size(), out);
    // Least squares for a sine and a cosine at f over the middle, away from
    // the filter's start.
    size_t a = static_cast<size_t>(rate / 10), b = out.size() - static_cast<size_t>(rate / 10);
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (size_t n = a; n < b; ++n) {
      double w = 2 * M_PI * f * double(n) / rate, s = std::sin(w), c = std::cos(w);
      ss += s * s, sc += s * c, cc += c * c, ys += out[n] * s, yc += out[n] * c;
    }
    double det = ss * cc - sc * sc;
    double A = (ys * cc - yc * sc) / det, B = (yc * ss - ys * sc) / det;
    double e = 0;
    for (size_t n = a; n < b; ++n) {
      double w = 2 * M_PI * f * double(n) / rate;
      double r = out[n] - (A * std::sin(w) + B * std::cos(w));
      e += r * r;
    }
    double gain = 20 * std::log10(std::hypot(A, B) / 0.5);
    double residual = 10 * std::log10(e / double(b - a));
    if (std::fabs(gain) > std::fabs(q.worst_gain_db)) q.worst_gain_db = gain;
    if (residual > q.worst_residual_db) q.worst_residual_db = residual, q.worst_residual_hz = f;
  }
  return q;
}

std::vector<int16_t> noise(size_t n) {
  std::vector<int16_t> v(n);
  uint32_t x = 1;
  for (auto& s : v) {
    x = x * 1103515245u + 12345u;
    s = static_cast<int16_t>(int((x >> 16) & 0x7fff) - 16384);
  }
  return v;
}

double held_back(const Make& make, double rate) {
  auto in = noise(static_cast<size_t>(2 * kChipRate));
  Process p = make(rate);
  std::vector<float> out;
  double most = 0;
  for (size_t at = 0; at < in.size(); at += 16) {
    p(in.data() + at, 16, out);
    if (at > in.size() / 4) most = std::max(most, double(at + 16) * rate / kChipRate - double(out.size()));
  }
  return most;
}

double speed(const Make& make, double rate, int runs) {
  auto in = noise(static_cast<size_t>(10 * kChipRate));
  std::vector<double> ns;
  for (int r = 0; r < runs; ++r) {
    Process p = make(rate);
    std::vector<float> out;
    out.reserve(in.size() * 2);
    auto t0 = std::chrono::steady_clock::now();
    for (size_t at = 0; at + 256 <= in.size(); at += 256) p(in.data() + at, 256, out);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ns.push_back(1e9 * s / double(in.size()));
  }
  std::sort(ns.begin(), ns.end());
  return ns[ns.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: resampler_bench [--runs N]\n");
      return 2;
    }
  }
  struct Named {
    const char* name;
    Make make;
  } resamplers[] = {{"live", live}, {"render", render}, {"soxr VHQ", very_high}};
  std::printf("chip rate %.3f Hz; residual floor of the int16 input -101.1 dB\n", kChipRate);
  for (double rate : {44100.0, 48000.0, 96000.0}) {
    for (const Named& r : resamplers) {
      Quality q = quality(r.make, rate);
      double back = held_back(r.make, rate);
      std::printf(
          "%6.0f Hz  %-9s flat to 20 kHz within %.4f dB, residual %.1f dB (worst at %.0f Hz), "
          "held back %4.0f frames (%5.2f ms), %5.1f ns per chip sample\n",
          rate, r.name, std::fabs(q.worst_gain_db), q.worst_residual_db, q.worst_residual_hz, back,
          1000 * back / rate, speed(r.make, rate, runs));
    }
  }
  return 0;
}

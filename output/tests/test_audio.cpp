// Audio files through libsndfile and resampling through libsoxr.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "output/audio_file.h"
#include "output/encoder.h"
#include "output/pcm16.h"
#include "output/resampler.h"
#include "output/tests/temp_dir.h"

using namespace velda::output;
using namespace velda::output::test;
namespace fs = std::filesystem;

namespace {

// Climbs by 37 from -32768 and wraps: index 1771 gives 32759 and index 1772 gives -32740. As 37 is
// odd, no value repeats within 65536 samples, so a lost or shifted sample shows up in a
// comparison.
std::vector<int16_t> ramp(size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = int16_t(int(i * 37 % 65536) - 32768);
  return v;
}

}  // namespace

TEST(AudioFile, WritesWhatLibsndfileReadsBack) {
  TempDir dir;
  // The two ".out" names say nothing about the container, so it comes from the options; "b.WAV"
  // checks that an upper-case extension is recognised too.
  struct Case {
    const char* name;
    AudioContainer container;
    AudioSampleFormat format;
    int channels, rate;
    int want_major, want_sub;
  } cases[] = {
      {"a.wav", AudioContainer::FromExtension, AudioSampleFormat::Pcm16, 1, 48000, SF_FORMAT_WAV, SF_FORMAT_PCM_16},
      {"b.WAV", AudioContainer::FromExtension, AudioSampleFormat::Float32, 2, 44100, SF_FORMAT_WAV, SF_FORMAT_FLOAT},
      {"c.flac", AudioContainer::FromExtension, AudioSampleFormat::Pcm16, 2, 49716, SF_FORMAT_FLAC, SF_FORMAT_PCM_16},
      {"d.flac", AudioContainer::FromExtension, AudioSampleFormat::Pcm16, 1, 22050, SF_FORMAT_FLAC, SF_FORMAT_PCM_16},
      {"e.out", AudioContainer::Wav, AudioSampleFormat::Pcm16, 2, 8000, SF_FORMAT_WAV, SF_FORMAT_PCM_16},
      {"f.out", AudioContainer::Flac, AudioSampleFormat::Pcm16, 1, 96000, SF_FORMAT_FLAC, SF_FORMAT_PCM_16},
  };
  const std::vector<int16_t> pcm = ramp(30011);  // several internal blocks and a ragged end
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioFileOptions o;
    o.container = c.container;
    o.sample_format = c.format;
    o.channels = c.channels;
    o.sample_rate = c.rate;
    {
      AudioFileWriter w(dir.file(c.name), o);
      w.write(pcm.data(), 10000);
      w.write(pcm.data() + 10000, pcm.size() - 10000);
      // The count is in frames: one input sample makes one frame, also in stereo, where the checks
      // below expect the same value in both channels.
      EXPECT_EQ(w.frames_written(), pcm.size());
      EXPECT_FALSE(fs::exists(dir.file(c.name)));  // not before commit
      w.commit();
    }
    // libsndfile wants the format field zero when it opens such a file for reading, so the struct
    // is cleared first.
    SF_INFO info{};
    SNDFILE* sf = sf_open(dir.file(c.name).c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.samplerate, c.rate);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.frames, sf_count_t(pcm.size()));
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.want_major);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, c.want_sub);
    if (c.format == AudioSampleFormat::Float32) {
      // Float files hold the 16-bit values at full scale 1.0: value / 32768.
      std::vector<float> got(pcm.size() * size_t(c.channels));
      EXPECT_EQ(sf_read_float(sf, got.data(), sf_count_t(got.size())), sf_count_t(got.size()));
      sf_close(sf);
      // Exact equality is right for floats here: dividing a 16-bit integer by 32768, a power of
      // two, loses nothing in single precision.
      for (size_t i = 0; i < pcm.size(); ++i)
        for (int ch = 0; ch < c.channels; ++ch)
          ASSERT_EQ(got[i * size_t(c.channels) + size_t(ch)], float(pcm[i]) / 32768.0f)
              << "frame " << i << " channel " << ch;
    } else {
      std::vector<int16_t> got(pcm.size() * size_t(c.channels));
      EXPECT_EQ(sf_read_short(sf, got.data(), sf_count_t(got.size())), sf_count_t(got.size()));
      sf_close(sf);
      for (size_t i = 0; i < pcm.size(); ++i)
        for (int ch = 0; ch < c.channels; ++ch)
          ASSERT_EQ(got[i * size_t(c.channels) + size_t(ch)], pcm[i]) << "frame " << i << " channel " << ch;
    }
  }
  EXPECT_EQ(dir.names().size(), std::size(cases));  // no temporary files left
}

TEST(AudioFile, FloatInputIsScaledAndClippedIn16Bit) {
  TempDir dir;
  AudioFileOptions o;
  o.channels = 1;
  const float in[] = {0.0f, 0.5f, -0.5f, 1.5f, -1.5f};
  {
    AudioFileWriter w(dir.file("x.wav"), o);
    w.write(in, 5);
    w.commit();
  }
  SF_INFO info{};
  SNDFILE* sf = sf_open(dir.file("x.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(sf, nullptr);
  int16_t got[5];
  ASSERT_EQ(sf_read_short(sf, got, 5), 5);
  sf_close(sf);
  EXPECT_EQ(got[0], 0);
  EXPECT_NEAR(got[1], 16384, 1);
  EXPECT_NEAR(got[2], -16384, 1);
  // The 16-bit range is not symmetrical: to_int16 scales 1.5 past 2147483647 and returns 32767,
  // while -1.5 falls below -2147483648 and returns -32768.
  EXPECT_EQ(got[3], 32767);
  EXPECT_EQ(got[4], -32768);
}

TEST(AudioFile, BadOptionsAndAbandonedWritersLeaveNothing) {
  TempDir dir;
  AudioFileOptions flac_float;
  flac_float.sample_format = AudioSampleFormat::Float32;
  AudioFileOptions three;
  three.channels = 3;
  AudioFileOptions no_rate;
  no_rate.sample_rate = 0;
  struct Case {
    std::string path;
    AudioFileOptions o;
    const char* message;
  } cases[] = {
      {dir.file("a.flac"), flac_float, "FLAC holds integer samples only"},
      {dir.file("a.mp3"), AudioFileOptions{}, "use a .wav or .flac name"},
      {dir.file("a.wav"), three, "channels must be 1 or 2"},
      {dir.file("a.wav"), no_rate, "sample rate must be positive"},
  };
  for (const auto& c : cases) {
    try {
      AudioFileWriter w(c.path, c.o);
      // Reached only if the constructor did not throw. The failure is not fatal, so the remaining
      // cases still run.
      ADD_FAILURE() << c.message << ": accepted";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
    }
  }
  {
    AudioFileWriter w(dir.file("abandoned.wav"), AudioFileOptions{});
    std::vector<int16_t> pcm = ramp(1000);
    w.write(pcm.data(), pcm.size());
  }
  // Covers both halves of the test: the refused constructors and the writer dropped without a
  // commit.
  EXPECT_TRUE(dir.names().empty());
}

// ---------------------------------------------------------------- resampler

namespace {

// The amplitude is in 16-bit steps and must not exceed 32767, or the cast would not keep the
// peaks.
std::vector<int16_t> sine(double freq, double rate, size_t n, double amp) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = int16_t(std::lround(amp * std::sin(2 * M_PI * freq * double(i) / rate)));
  return v;
}

// Frequency from the first and last upward zero crossings (interpolated),
// ignoring the filter's start and end.
double measured_frequency(const std::vector<float>& x, double rate) {
  // A tenth of the samples is left out at each end.
  size_t from = x.size() / 10, to = x.size() - x.size() / 10;
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = from; i + 1 < to; ++i) {
    if (x[i] < 0 && x[i + 1] >= 0) {
      // Straight-line interpolation between the two samples: -0.25 followed by 0.75 crosses zero a
      // quarter of a sample after i.
      double t = double(i) + double(-x[i]) / double(x[i + 1] - x[i]);
      // -1 stands for "none yet"; it cannot be a real crossing, as t is never negative.
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  }
  // Crossings enclose one period fewer than their number: two of them 48 samples apart at 48000 Hz
  // give 1000 Hz. With fewer than two the division is by zero, and the NaN or infinity fails the
  // caller's EXPECT_NEAR.
  return (crossings - 1) * rate / (last - first);
}

// Feeds `in` in ragged blocks.
template <typename T>
std::vector<T> resample(Resampler& r, const std::vector<int16_t>& in) {
  std::vector<T> out;
  // From a single sample up to more than half of the two-second input. The first five sizes add up
  // to 5446, so that input reaches the 65536 block and then starts the cycle again.
  const size_t blocks[] = {1, 999, 4096, 333, 17, 65536};
  size_t at = 0;
  for (int k = 0; at < in.size(); ++k) {
    size_t n = std::min(blocks[k % 6], in.size() - at);
    r.process(in.data() + at, n, out);
    at += n;
  }
  // Brings out what the filter still holds; without it the output would be short. The resampler
  // takes nothing more after this, so each one serves a single stream.
  r.flush(out);
  return out;
}

}  // namespace

TEST(Resampler, LengthAndFrequencyArePreserved) {
  // Two seconds of a 1 kHz sine at the chip's exact rate.
  const size_t n = 99432;
  const std::vector<int16_t> in = sine(1000.0, kChipRate, n, 16000);
  // The two uses set up soxr with different recipes and DFT sizes, so each is checked at each
  // rate.
  for (Resampler::Use use : {Resampler::Use::Live, Resampler::Use::Render})
  for (double rate : {48000.0, 44100.0, 96000.0}) {
    SCOPED_TRACE(rate);
    SCOPED_TRACE(use == Resampler::Use::Live ? "live" : "render");
    Resampler r(rate, use);
    EXPECT_DOUBLE_EQ(r.input_rate(), 3579545.0 / 72.0);
    std::vector<float> out = resample<float>(r, in);
    // At 48000 Hz this is about 96000.2 samples, so the tolerance of 2 catches both a tail that
    // was not drained and extra delay in the output.
    double want = double(n) * rate / kChipRate;
    EXPECT_NEAR(double(out.size()), want, 2.0);
    EXPECT_NEAR(measured_frequency(out, rate), 1000.0, 0.01);
    float peak = 0;
    // The sine starts and stops abruptly, which disturbs the filter's output there, so the peak is
    // taken from the middle. Samples may miss the true crest by up to half a step, at 44100 Hz
    // lowering the peak by only about 0.001, well within the tolerance.
    for (size_t i = out.size() / 10; i < out.size() * 9 / 10; ++i) peak = std::max(peak, std::fabs(out[i]));
    EXPECT_NEAR(peak, 16000.0 / 32768.0, 0.005);
  }
}

TEST(Resampler, Int16OutputAndMisuse) {
  const std::vector<int16_t> in = sine(440.0, kChipRate, 49716, 20000);
  Resampler r(48000, Resampler::Use::Render, Resampler::Output::Int16);
  std::vector<float> wrong;
  // run() refuses the wrong type before it gives soxr anything, so the same resampler can still
  // take the whole stream below.
  EXPECT_THROW(r.process(in.data(), 10, wrong), Error);
  std::vector<int16_t> out = resample<int16_t>(r, in);
  EXPECT_NEAR(double(out.size()), 49716.0 * 48000.0 / kChipRate, 2.0);
  // Copied without scaling, which does not matter: measured_frequency uses only signs and ratios
  // of samples.
  std::vector<float> f(out.begin(), out.end());
  EXPECT_NEAR(measured_frequency(f, 48000), 440.0, 0.01);
  std::vector<int16_t> more;
  // The vector has the right type this time, so it is the flushed state that makes this throw.
  EXPECT_THROW(r.process(in.data(), 10, more), Error);  // after flush
  EXPECT_THROW(Resampler(0, Resampler::Use::Render), Error);
}

// The block conversion the encoders use gives what the one-sample one does,
// for every kind of float: the edges of full scale, halves of a 32-bit step,
// NaN, infinities and random bit patterns; at every length, so that the
// tail after the whole groups is covered too.
TEST(Pcm16, BlocksConvertAsSingleSamples) {
  // 1.0 scales to exactly 2^31, just too large for int32, so the SSE2 code must replace its
  // converted value with 32767. 0.99999994 scales to 2147483520, which still converts.
  std::vector<float> in = {0.0f, -0.0f, 1.0f, -1.0f, 0.99999994f, -0.99999994f, 1.5f, -1.5f,
                           std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), 1.0f / 32768, -1.0f / 32768,
                           0.5f / 2147483648.0f, 1.5f / 2147483648.0f, -0.5f / 2147483648.0f, 1e-45f};
  // Scaled, these are v * 65536 plus v % 3 half steps, which tries rounding and the shift
  // together. For v = 1 the tie 65536.5 rounds to the even 65536 and gives 1; for v = -2 the sum
  // is -131073, and the shift towards minus infinity gives -3.
  for (int v = -40; v <= 40; ++v) in.push_back(float(v) / 32768 + 0.5f / 2147483648.0f * float(v % 3));
  uint32_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    // Unsigned arithmetic wraps at 32 bits, and the fixed start makes the sequence the same on
    // each run.
    x = x * 1664525u + 1013904223u;
    // The pattern 0x3F000000 joined with 24 random bits gives floats from 0.5 to just under 2, on
    // both sides of the clipping point.
    uint32_t bits = (x >> 8) | ((x & 1) ? 0x3F000000u : 0x80000000u);
    float f;
    // Copies the bits as they are; a conversion would keep the number instead, and reading through
    // a cast pointer would break the aliasing rules.
    std::memcpy(&f, (i & 1) ? &bits : &x, sizeof f);
    in.push_back(f);
  }
  // Into int16 (the WAV files, the library) and into int32 (libFLAC's input).
  auto check = [&](auto sample) {
    using T = decltype(sample);
    std::vector<T> block(in.size());
    // The type of the output pointer picks the overload: int16 works in groups of eight, int32 in
    // groups of four.
    to_int16(in.data(), block.data(), in.size());
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(block[i], to_int16(in[i])) << "sample " << i << ": " << in[i];
    // Lengths 0 to 19 include every possible tail, 0 to 7 samples after a group of eight and 0 to
    // 3 after a group of four.
    for (size_t n = 0; n <= 19; ++n) {
      // One element more than asked for, filled with 77, to show a write past the end.
      std::vector<T> part(n + 1, 77);
      // Starting three floats in moves the input off the array's own alignment, which the block
      // code has to accept.
      to_int16(in.data() + 3, part.data(), n);
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(part[i], to_int16(in[3 + i]));
      EXPECT_EQ(part[n], 77);  // nothing written past the end
    }
  };
  check(int16_t());
  check(int32_t());
}

// With concurrent set, FLAC's signature is hashed by whichever thread gets
// to a block first: a helper calling help() all along, or the encoder when
// every block waits; without it, help() finds nothing to do. The file is the
// one a single thread writes, byte for byte, for writes of any size (one
// larger than all the blocks together).
TEST(FlacEncoder, SignatureHashedByAHelperGivesTheSameFile) {
  TempDir dir;
  std::vector<float> frames(300000);
  // The sum stays within about 0.56 of zero, so nothing is clipped.
  for (size_t i = 0; i < frames.size(); ++i) frames[i] = float(std::sin(double(i) * 0.01) * 0.5 + (i % 7) * 0.01);
  auto encode = [&](const std::string& name, bool concurrent, bool helper, size_t chunk) {
    EncoderOptions o;
    o.format = AudioFormat::Flac;
    o.concurrent = concurrent;
    auto enc = open_encoder(dir.file(name), o);
    // Atomic because the helper thread reads it while this thread sets it.
    std::atomic<bool> done{false};
    std::thread help;
    if (helper) help = std::thread([&] {
      while (!done) enc->help();
    });
    for (size_t at = 0; at < frames.size(); at += chunk) enc->write(frames.data() + at, std::min(chunk, frames.size() - at));
    // The helper is stopped and joined before finish(), so no help() call runs during or after it,
    // and none can outlive the encoder.
    done = true;
    if (help.joinable()) help.join();
    enc->finish();
    return slurp(dir.file(name));
  };
  const std::string one = encode("one.flac", false, false, 4096);
  // slurp returns an empty string for a file it cannot read, and two empty results would compare
  // equal; this makes sure there is something to compare.
  ASSERT_GT(one.size(), 1000u);
  // The last size hands over all the frames in a single write.
  for (size_t chunk : {size_t(1000), size_t(4096), size_t(100000), frames.size()}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(encode("helped.flac", true, true, chunk), one);
    EXPECT_EQ(encode("alone.flac", true, false, chunk), one);
    EXPECT_EQ(encode("unshared.flac", false, true, chunk), one);  // help() finds nothing to do
  }
}

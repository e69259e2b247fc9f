// Throughput of the output stage: resampling, chip-log encoding and reading,
// audio file writing. Figures only; nothing here is a pass/fail check.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <vector>

#include "output/audio_file.h"
#include "output/chiplog.h"
#include "output/resampler.h"

using namespace velda::output;

namespace {

// Two sines with periods of about 100 and 9 samples. Their peaks add up to at most 15000, which
// fits int16_t.
std::vector<int16_t> chip_signal(size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = int16_t(12000 * std::sin(double(i) * 0.0631) + 3000 * std::sin(double(i) * 0.71));
  return v;
}

// A song-like stream: about 40 writes per 50 Hz tick for `seconds`.
ChipLog song(int seconds) {
  // The fixed seed gives every run the same stream. For 300 seconds that is 15000 ticks, 600000
  // writes and 14910000 samples.
  std::mt19937 rng(1);
  ChipLog log;
  uint64_t ticks = uint64_t(seconds) * 50;
  for (uint64_t t = 0; t < ticks; ++t)
    for (int k = 0; k < 40; ++k)
      log.writes.push_back({t * 994, uint8_t(0xA0 + rng() % 0x20), uint8_t(rng())});
  log.total_samples = ticks * 994;
  return log;
}

void BM_Resample(benchmark::State& state, Resampler::Use use, Resampler::Output out) {
  const std::vector<int16_t> in = chip_signal(4096);
  // Built outside the timed loop and kept across iterations, so setup is not measured.
  Resampler r(double(state.range(0)), use, out);
  std::vector<float> f;
  std::vector<int16_t> s;
  for (auto _ : state) {
    // clear() keeps the capacity, so later rounds can reuse the memory.
    f.clear();
    s.clear();
    if (out == Resampler::Output::Float32) r.process(in.data(), in.size(), f);
    else r.process(in.data(), in.size(), s);
    benchmark::DoNotOptimize(f.data());
    benchmark::DoNotOptimize(s.data());
  }
  // Counts input samples, which keeps figures for different output rates comparable.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  // Input samples over kChipRate, divided by the measured time: 20 means twenty seconds of signal
  // handled per second.
  state.counters["x_realtime"] = benchmark::Counter(double(state.iterations()) * double(in.size()) / kChipRate,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_Resample, render_float, Resampler::Use::Render, Resampler::Output::Float32)->Arg(48000)->Arg(44100);
BENCHMARK_CAPTURE(BM_Resample, live_float, Resampler::Use::Live, Resampler::Output::Float32)->Arg(48000)->Arg(44100);
BENCHMARK_CAPTURE(BM_Resample, render_int16, Resampler::Use::Render, Resampler::Output::Int16)->Arg(48000);

void BM_EncodeVgm(benchmark::State& state) {
  ChipLog log = song(300);
  // The encoded result is a temporary, so freeing it is part of the measured time.
  for (auto _ : state) benchmark::DoNotOptimize(encode_vgm(log).data());
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(log.writes.size()));
}
BENCHMARK(BM_EncodeVgm)->Unit(benchmark::kMillisecond);

void BM_ReadVgm(benchmark::State& state) {
  // The input is encoded before timing starts. Throughput is given in bytes here, where the
  // encoders count register writes.
  std::vector<uint8_t> v = encode_vgm(song(300));
  for (auto _ : state) benchmark::DoNotOptimize(read_vgm(v.data(), v.size()).writes.data());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(v.size()));
}
BENCHMARK(BM_ReadVgm)->Unit(benchmark::kMillisecond);

void BM_EncodeDro(benchmark::State& state) {
  // The same log as in BM_EncodeVgm, so the two encoders' figures can be compared directly.
  ChipLog log = song(300);
  for (auto _ : state) benchmark::DoNotOptimize(encode_dro(log).data());
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(log.writes.size()));
}
BENCHMARK(BM_EncodeDro)->Unit(benchmark::kMillisecond);

void BM_ReadNativeLog(benchmark::State& state) {
  std::vector<uint8_t> t = encode_native_log(song(300));
  for (auto _ : state) benchmark::DoNotOptimize(read_native_log(t.data(), t.size()).writes.data());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}
BENCHMARK(BM_ReadNativeLog)->Unit(benchmark::kMillisecond);

void BM_WriteAudio(benchmark::State& state, AudioContainer c) {
  std::string path = (std::filesystem::temp_directory_path() / "velda-bench-XXXXXX").string();
  // mkdtemp() replaces the X characters inside the string's own buffer, which is why it needs the
  // mutable data().
  path = mkdtemp(path.data());
  std::string file = path + (c == AudioContainer::Wav ? "/a.wav" : "/a.flac");
  const std::vector<int16_t> pcm = chip_signal(48000 * 10);
  for (auto _ : state) {
    // A whole writer lifetime is timed, including the fsync and rename in commit(), so the disk
    // affects the result. From the second round on, the rename replaces the previous round's file.
    AudioFileOptions o;
    o.container = c;
    AudioFileWriter w(file, o);
    w.write(pcm.data(), pcm.size());
    w.commit();
  }
  // Counts 480000 mono frames per round, although the default two channels store twice as many
  // samples.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(pcm.size()));
  std::filesystem::remove_all(path);
}
BENCHMARK_CAPTURE(BM_WriteAudio, wav, AudioContainer::Wav)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteAudio, flac, AudioContainer::Flac)->Unit(benchmark::kMillisecond);

}  // namespace

// Runs the benchmarks registered by the macros above; --benchmark_filter selects some of them by
// name.
BENCHMARK_MAIN();

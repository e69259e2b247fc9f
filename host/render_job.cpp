#include "host/render_job.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "host/files.h"
#include "host/renderer.h"
#include "host/song.h"
#include "output/atomic_file.h"
#include "output/audio_file.h"
#include "output/chiplog.h"
#include "output/resampler.h"

namespace velda::host {

namespace {

using output::ChipLog;
using output::ChipWrite;

constexpr double kChipRate = output::kChipRate;
constexpr size_t kBlock = 4096;

bool ends_with(const std::string& s, const std::string& tail) {
  if (s.size() < tail.size()) return false;
  return std::equal(tail.rbegin(), tail.rend(), s.rbegin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool is_audio(const std::string& format) { return format == "wav" || format == "flac"; }

// Where the samples of a render go: the audio file (through the resampler
// unless native), or nowhere for the register formats.
class AudioSink {
 public:
  AudioSink(const std::string& path, const RenderOptions& o) {
    output::AudioFileOptions fo;
    fo.container = o.format == "flac" ? output::AudioContainer::Flac : output::AudioContainer::Wav;
    fo.sample_format = o.float_samples ? output::AudioSampleFormat::Float32 : output::AudioSampleFormat::Pcm16;
    fo.channels = o.channels;
    fo.sample_rate = o.native_rate ? static_cast<int>(std::lround(kChipRate)) : o.rate;
    writer_ = std::make_unique<output::AudioFileWriter>(path, fo);
    if (!o.native_rate) resampler_ = std::make_unique<output::Resampler>(o.rate);
  }
  void push(const int16_t* samples, size_t n) {
    if (!resampler_) {
      writer_->write(samples, n);
      return;
    }
    buffer_.clear();
    resampler_->process(samples, n, buffer_);
    writer_->write(buffer_.data(), buffer_.size());
  }
  void finish() {
    if (resampler_) {
      buffer_.clear();
      resampler_->flush(buffer_);
      writer_->write(buffer_.data(), buffer_.size());
    }
    writer_->commit();
  }

 private:
  std::unique_ptr<output::AudioFileWriter> writer_;
  std::unique_ptr<output::Resampler> resampler_;
  std::vector<float> buffer_;
};

// Records the writes of a session as a chip log and, for the register log,
// as text.
class Capture final : public OplSink {
 public:
  explicit Capture(bool text) : text_(text) {}
  void opl_write(const OplEvent& e) override {
    if (text_) {
      char line[32];
      int n = std::snprintf(line, sizeof line, "%u %02x %02x\n", e.tick, e.reg, e.value);
      regs.append(line, static_cast<size_t>(n));
    } else {
      log.writes.push_back({sample_of(e.pit_time), e.reg, e.value});
    }
  }
  ChipLog log;
  std::string regs;

 private:
  bool text_;
};

void write_text(const std::string& path, const std::string& text) {
  if (path == "-") {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
      throw output::Error("cannot write to standard output");
    return;
  }
  output::write_file_atomic(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Whether the OPL2 has a register at this address. The reset writes every
// address from 20h to F5h, gaps included; the gaps do nothing on the chip.
bool opl2_register(uint8_t reg) {
  switch (reg >> 5) {
    case 0: return reg == 0x01 || reg == 0x02 || reg == 0x03 || reg == 0x04 || reg == 0x08;
    case 5: return (reg >= 0xA0 && reg <= 0xA8) || (reg >= 0xB0 && reg <= 0xB8) || reg == 0xBD;
    case 6: return reg >= 0xC0 && reg <= 0xC8;
    default: {
      // Operator registers: 18 operators at offsets 00h-05h, 08h-0Dh, 10h-15h.
      uint8_t slot = reg & 0x1F;
      return slot < 0x16 && (slot & 7) < 6;
    }
  }
}

// The DRO codemap has room for 126 registers, fewer than the addresses the
// reset writes: a DRO file leaves out the writes to addresses the chip does
// not have, which change nothing.
ChipLog without_missing_registers(const ChipLog& log) {
  ChipLog kept = log;
  kept.writes.erase(std::remove_if(kept.writes.begin(), kept.writes.end(),
                                   [](const ChipWrite& w) { return !opl2_register(w.reg); }),
                    kept.writes.end());
  return kept;
}

void write_chip_log(const std::string& path, const std::string& format, const ChipLog& log) {
  // An encoder's refusal (a limit of the format) names no file: say which.
  std::vector<uint8_t> bytes;
  try {
    bytes = format == "vgm"   ? output::encode_vgm(log)
            : format == "dro" ? output::encode_dro(without_missing_registers(log))
                              : output::encode_native_log(log);
  } catch (const output::Error& e) {
    throw output::Error("cannot write '" + path + "': " + e.what());
  }
  if (path == "-")
    write_text(path, std::string(bytes.begin(), bytes.end()));
  else
    output::write_file_atomic(path, bytes);
}

void check_cancel(const RenderJob& job, const RenderOptions& o) {
  if (o.cancel && o.cancel->load(std::memory_order_relaxed))
    throw output::Error(job.output + ": interrupted; nothing written");
}

uint64_t seconds_to_chip(double seconds) { return static_cast<uint64_t>(std::llround(seconds * kChipRate)); }

// A module: the session runs tick by tick, with the keys between ticks.
void render_module(const RenderJob& job, const RenderOptions& o, std::vector<uint8_t> image,
                   const std::function<void(double)>& progress) {
  std::string title = module_title(image);
  Session session(std::move(image));
  std::unique_ptr<ChipRenderer> renderer;
  std::unique_ptr<AudioSink> audio;
  bool text = o.format == "regs";
  Capture capture(text);
  if (is_audio(o.format)) {
    renderer = std::make_unique<ChipRenderer>(session);
  } else {
    session.pc().set_sink(&capture);
  }

  LoadResult result = session.start();
  if (result != load_accepted) throw output::Error(job.input + ": " + module_reason_text(result));

  SongLength song;
  uint64_t ticks = o.ticks;
  // The song length gives the render its length, and a VGM file its loop point.
  if ((o.ticks == 0 && o.seconds == 0) || o.format == "vgm") {
    song = find_song_length(session.image());
    if (o.ticks == 0 && o.seconds == 0) {
      if (!song.found)
        throw output::Error(job.input + ": no loop found within " + std::to_string(kMaxLineTicks) +
                            " line ticks; give --seconds or --ticks");
      ticks = song.ticks_for_loops(o.loops);
    }
  }
  if (renderer) audio = std::make_unique<AudioSink>(job.output, o);
  if (o.volume_given) session.set_volume(o.volume);

  VirtualPc& pc = session.pc();
  std::vector<int16_t> block(kBlock);
  auto render_to = [&](uint64_t sample) {
    if (!renderer) return;
    while (renderer->sample() < sample) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, sample - renderer->sample()));
      renderer->render(block.data(), n);
      audio->push(block.data(), n);
    }
  };

  size_t next_key = 0;
  auto apply_keys = [&](uint32_t tick) {
    while (next_key < o.keys.size() && o.keys[next_key].tick == tick && !session.stopped())
      session.apply(o.keys[next_key++].action);
  };

  uint64_t total_samples = o.seconds > 0 ? seconds_to_chip(o.seconds) : 0;
  uint64_t loop_sample = 0;
  bool have_loop = false;
  apply_keys(0);
  for (uint64_t t = 1; !session.stopped(); ++t) {
    uint64_t at = sample_of(pc.next_irq());
    if (o.seconds > 0 ? at >= total_samples : t > ticks) break;
    render_to(at);
    pc.run_until(at * VirtualPc::kPitClocksPerSample);
    if (song.found && t == song.loop_start_tick) {
      loop_sample = at;
      have_loop = true;
    }
    apply_keys(static_cast<uint32_t>(t));
    if ((t & 255) == 0) {
      check_cancel(job, o);
      progress(o.seconds > 0 ? double(at) / double(total_samples) : double(t) / double(ticks));
    }
  }
  if (total_samples == 0) total_samples = session.stopped() ? sample_of(pc.now()) : sample_of(pc.next_irq());
  render_to(total_samples);

  if (audio) {
    audio->finish();
  } else if (text) {
    write_text(job.output, capture.regs);
  } else {
    capture.log.total_samples = total_samples;
    capture.log.title = title;
    // The loop point only stands for a render of whole loops of the song.
    capture.log.has_loop = have_loop && o.keys.empty() && o.seconds == 0 && o.ticks == 0 &&
                           loop_sample < total_samples;
    capture.log.loop_sample = loop_sample;
    write_chip_log(job.output, o.format, capture.log);
  }
  progress(1.0);
}

// A chip log: its writes go to the chip at their samples, or into another
// chip-log format. Further loops replay the part after the loop point.
void render_chip_log(const RenderJob& job, const RenderOptions& o, const std::vector<uint8_t>& bytes,
                     const std::function<void(double)>& progress) {
  if (o.format == "regs") throw output::Error(job.input + ": the regs format needs a module, not a chip log");
  if (!o.keys.empty()) throw output::Error(job.input + ": --keys needs a module, not a chip log");
  if (o.ticks) throw output::Error(job.input + ": --ticks needs a module, not a chip log (give --seconds)");
  ChipLog in;
  try {
    in = output::read_chip_log(bytes);
  } catch (const output::Error& e) {
    throw output::Error(job.input + ": " + e.what());
  }

  // Lay the loops out one after another.
  ChipLog log;
  log.title = in.title;
  log.writes = in.writes;
  log.total_samples = in.total_samples;
  if (in.has_loop && o.loops > 1) {
    uint64_t period = in.total_samples - in.loop_sample;
    auto first = std::lower_bound(in.writes.begin(), in.writes.end(), in.loop_sample,
                                  [](const ChipWrite& w, uint64_t s) { return w.sample < s; });
    for (uint32_t k = 1; k < o.loops; ++k)
      for (auto it = first; it != in.writes.end(); ++it)
        log.writes.push_back({it->sample + k * period, it->reg, it->value});
    log.total_samples += (o.loops - 1) * period;
  }
  log.has_loop = in.has_loop;
  log.loop_sample = in.loop_sample;
  if (o.seconds > 0) {
    log.total_samples = seconds_to_chip(o.seconds);
    while (!log.writes.empty() && log.writes.back().sample > log.total_samples) log.writes.pop_back();
    log.has_loop = false;
  }

  if (!is_audio(o.format)) {
    write_chip_log(job.output, o.format, log);
    progress(1.0);
    return;
  }
  chip::Ym3812 chip;
  AudioSink audio(job.output, o);
  std::vector<int16_t> block(kBlock);
  uint64_t sample = 0;
  size_t w = 0;
  // A register write takes the bus longer than one chip sample, so writes
  // that a log gives the same time (DRO's milliseconds, VGM's 44.1 kHz
  // steps) reach the chip one sample after another, as they would from a
  // real program: a key off and a key on of the same moment are both seen.
  uint64_t bus_free = 0;
  auto due = [&](const ChipWrite& wr) { return std::max(wr.sample, bus_free); };
  while (sample < log.total_samples) {
    while (w < log.writes.size() && due(log.writes[w]) <= sample) {
      chip.write(log.writes[w].reg, log.writes[w].value);
      bus_free = sample + 1;
      ++w;
    }
    uint64_t until = std::min<uint64_t>(log.total_samples, sample + kBlock);
    if (w < log.writes.size()) until = std::min(until, due(log.writes[w]));
    size_t n = static_cast<size_t>(until - sample);
    chip.generate(block.data(), n);
    audio.push(block.data(), n);
    sample = until;
    if ((w & 1023) == 0) progress(double(sample) / double(log.total_samples));
    check_cancel(job, o);
  }
  audio.finish();
  progress(1.0);
}

}  // namespace

bool format_from_extension(const std::string& path, std::string& format) {
  static const char* const formats[] = {"wav", "flac", "vgm", "dro", "log", "regs"};
  for (const char* f : formats) {
    if (ends_with(path, std::string(".") + f)) {
      format = f;
      return true;
    }
  }
  return false;
}

std::string extension_of(const std::string& format) { return format; }

bool run_render_job(const RenderJob& job, const RenderOptions& options, std::string& message,
                    const std::function<void(double)>& progress) {
  try {
    std::vector<uint8_t> bytes;
    if (!read_file(job.input, bytes, message)) return false;
    if (job.output != "-") output::check_not_input(job.input, job.output);
    if (output::detect_format(bytes) == output::Format::Module)
      render_module(job, options, std::move(bytes), progress);
    else if (output::detect_format(bytes) == output::Format::Unknown)
      throw output::Error(job.input + ": not a module, VGM, VGZ, DRO or chip log");
    else
      render_chip_log(job, options, bytes, progress);
    return true;
  } catch (const std::exception& e) {
    message = e.what();
    return false;
  }
}

}  // namespace velda::host

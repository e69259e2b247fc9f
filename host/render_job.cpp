#include "host/render_job.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "host/files.h"
#include "host/renderer.h"
#include "host/song.h"
#include "output/atomic_file.h"
#include "output/chiplog.h"
#include "output/encoder.h"

namespace velda::host {

namespace {

using output::ChipLog;
using output::ChipWrite;

constexpr double kChipRate = output::kChipRate;
constexpr size_t kBlock = 4096;

struct FormatInfo {
  const char* name;
  bool audio;
};
constexpr FormatInfo kFormats[] = {{"wav", true},  {"flac", true}, {"ogg", true},  {"opus", true}, {"mp3", true},
                                   {"vgm", false}, {"dro", false}, {"log", false}, {"regs", false}};

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A queue of blocks between two stages of a render, bounded so that a fast
// stage waits for a slow one instead of holding the whole song. close()
// ends it from either side: the taker then gets what is left and then
// nothing; a giver's blocks are dropped.
template <typename Block>
class StageQueue {
 public:
  // False once closed. While the queue is full, idle() is called until it
  // returns false (it has nothing to do), then the giver waits.
  template <typename Idle>
  bool give(Block block, Idle idle) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto room = [&] { return closed_ || blocks_.size() < kDepth; };
    help_until(lock, room, idle);
    room_.wait(lock, room);
    if (closed_) return false;
    blocks_.push_back(std::move(block));
    ready_.notify_one();
    return true;
  }
  bool give(Block block) {
    return give(std::move(block), [] { return false; });
  }
  // False when closed and empty. idle() as for give(), while it is empty.
  template <typename Idle>
  bool take(Block& block, Idle idle) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto any = [&] { return closed_ || !blocks_.empty(); };
    help_until(lock, any, idle);
    ready_.wait(lock, any);
    if (blocks_.empty()) return false;
    block = std::move(blocks_.front());
    blocks_.pop_front();
    room_.notify_one();
    return true;
  }
  bool take(Block& block) {
    return take(block, [] { return false; });
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ready_.notify_all();
    room_.notify_all();
  }

 private:
  // Until `done` holds, calls idle() with the lock released, as long as it
  // finds something to do.
  template <typename Done, typename Idle>
  static void help_until(std::unique_lock<std::mutex>& lock, Done& done, Idle& idle) {
    while (!done()) {
      lock.unlock();
      const bool busy = idle();
      lock.lock();
      if (!busy) break;
    }
  }
  static constexpr size_t kDepth = 8;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<Block> blocks_;
  bool closed_ = false;
};

// Where the samples of an audio render go: through the output stage (rate,
// gain, fade, exact length) into the encoder. With concurrent stages the
// output stage and the encoder each run on a thread of their own, fed
// through queues, while the caller's thread runs the song and the chip; the
// samples and the file are the same either way. The encoder leaves part of
// its work to be done beside it (FLAC's signature): the output stage does
// it while it waits for the encoder, the encoder while it waits for input.
class AudioSink {
 public:
  AudioSink(const std::string& path, const RenderOptions& o, const RenderPlan& plan, const Tags& tags)
      : stage_(plan, o.gain_db, o.live_resampler ? output::Resampler::Use::Live : output::Resampler::Use::Render) {
    output::EncoderOptions eo;
    output::audio_format_from_name(o.format, eo.format);
    eo.rate = file_rate(plan.rate);
    eo.channels = o.channels;
    eo.float_samples = o.float_samples;
    eo.quality = o.quality;
    eo.tags = {tags.title, tags.comment, tags.encoder};
    eo.total_frames = o.keys.empty() ? plan.total : 0;
    eo.has_loop = plan.has_loop;
    eo.loop_start = plan.loop_start;
    eo.loop_length = plan.loop_length();
    // The encoder's work is shared only where each stage has a core of its
    // own: on fewer, a thread that waits leaves its core to the others, and
    // their work done there gains nothing.
    eo.concurrent = o.concurrent_stages && usable_cores() >= 3;
    encoder_ = output::open_encoder(path, eo);
    if (o.concurrent_stages) {
      stage_thread_ = std::thread([this] { run_stage(); });
      encoder_thread_ = std::thread([this] { run_encoder(); });
    }
  }
  ~AudioSink() { stop(); }

  void push(const int16_t* samples, size_t n) {
    if (!threaded()) {
      buffer_.clear();
      stage_.push(samples, n, buffer_);
      encoder_->write(buffer_.data(), buffer_.size());
      return;
    }
    // A song gives a tick's worth at a time; the stages take blocks of at
    // least kBlock, so that handing them over costs little beside them.
    pending_.samples.insert(pending_.samples.end(), samples, samples + n);
    if (pending_.samples.size() >= kBlock) hand_over();
  }
  void finish(RenderReport* report, const RenderPlan& plan) {
    if (threaded()) {
      hand_over();
      ChipBlock last;
      last.last = true;
      if (!chip_queue_.give(std::move(last))) rethrow();
      join();
      rethrow();
    } else {
      buffer_.clear();
      stage_.finish(buffer_);
      encoder_->write(buffer_.data(), buffer_.size());
    }
    encoder_->finish();
    if (report) {
      report->frames = stage_.produced();
      report->rate = file_rate(plan.rate);
      report->has_loop = plan.has_loop;
      report->loop_start = plan.loop_start;
      report->loop_length = plan.loop_length();
      report->peak = stage_.peak();
      report->clipped = stage_.clipped();
    }
  }
  // The render ends early (an Esc key): the file ends at `samples`.
  void end_at(uint64_t samples) {
    if (!threaded()) {
      stage_.end_at(samples);
      return;
    }
    hand_over();
    ChipBlock block;
    block.end_at = samples;
    if (!chip_queue_.give(std::move(block))) rethrow();
  }

 private:
  // The samples gathered so far, to the output stage's thread.
  void hand_over() {
    if (pending_.samples.empty()) return;
    ChipBlock block = std::move(pending_);
    pending_ = ChipBlock();
    pending_.samples.reserve(2 * kBlock);
    if (!chip_queue_.give(std::move(block))) rethrow();
  }

  struct ChipBlock {
    std::vector<int16_t> samples;
    bool last = false;            // the end: the output stage finishes
    uint64_t end_at = UINT64_MAX;  // the file ends here (a render stopped early)
  };
  struct OutBlock {
    std::vector<float> frames;
  };

  bool threaded() const { return stage_thread_.joinable() || encoder_thread_.joinable(); }

  // The output stage's thread: chip samples in, output frames out.
  void run_stage() {
    try {
      ChipBlock in;
      while (chip_queue_.take(in)) {
        OutBlock out;
        stage_.end_at(in.end_at);
        if (in.last) {
          stage_.finish(out.frames);
        } else {
          stage_.push(in.samples.data(), in.samples.size(), out.frames);
        }
        // Waiting for the encoder, do what it leaves to be done beside it.
        if (!out.frames.empty() && !out_queue_.give(std::move(out), [this] { return encoder_->help(); })) break;
        if (in.last) break;
      }
    } catch (...) {
      fail(std::current_exception());
    }
    out_queue_.close();
  }
  // The encoder's thread.
  void run_encoder() {
    try {
      OutBlock block;
      while (out_queue_.take(block, [this] { return encoder_->help(); }))
        encoder_->write(block.frames.data(), block.frames.size());
    } catch (...) {
      fail(std::current_exception());
    }
  }
  void fail(std::exception_ptr e) {
    {
      std::lock_guard<std::mutex> lock(error_mutex_);
      if (!error_) error_ = e;
    }
    chip_queue_.close();
    out_queue_.close();
  }
  void rethrow() {
    std::exception_ptr e;
    {
      std::lock_guard<std::mutex> lock(error_mutex_);
      e = error_;
    }
    if (e) {
      stop();
      std::rethrow_exception(e);
    }
  }
  void join() {
    if (stage_thread_.joinable()) stage_thread_.join();
    if (encoder_thread_.joinable()) encoder_thread_.join();
  }
  // Ends the stages' threads, whatever they were doing.
  void stop() {
    chip_queue_.close();
    out_queue_.close();
    join();
  }

  OutputStage stage_;
  std::unique_ptr<output::AudioEncoder> encoder_;
  std::vector<float> buffer_;
  ChipBlock pending_;
  StageQueue<ChipBlock> chip_queue_;
  StageQueue<OutBlock> out_queue_;
  std::mutex error_mutex_;
  std::exception_ptr error_;
  std::thread stage_thread_, encoder_thread_;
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

LengthRequest length_of(const RenderOptions& o) {
  LengthRequest r;
  r.loops = o.loops;
  r.seconds = o.seconds;
  r.ticks = o.seconds > 0 ? 0 : o.ticks;
  r.fade = o.fade;
  return r;
}

int rate_of(const RenderOptions& o) { return o.native_rate ? kNativeRate : o.rate; }

// A module: the session runs tick by tick, with the keys between ticks.
void render_module(const RenderJob& job, const RenderOptions& o, std::vector<uint8_t> image,
                   const std::function<void(double)>& progress, RenderReport* report) {
  Tags tags = module_tags(image, job.input);
  Session session(std::move(image));
  std::unique_ptr<ChipRenderer> renderer;
  std::unique_ptr<AudioSink> audio;
  bool text = o.format == "regs";
  bool is_audio = is_audio_format(o.format);
  Capture capture(text);
  if (is_audio) {
    renderer = std::make_unique<ChipRenderer>(session);
  } else {
    session.pc().set_sink(&capture);
  }

  LoadResult result = session.start();
  if (result != load_accepted) throw output::Error(job.input + ": " + module_reason_text(result));

  LengthRequest length = length_of(o);
  bool by_loops = length.ticks == 0 && length.seconds == 0;
  SongLength song;
  // The song length gives the render its length, and a VGM file its loop point.
  if (by_loops || o.format == "vgm") {
    song = find_song_length(session.image());
    if (by_loops && !song.found)
      throw output::Error(job.input + ": no loop found within " + std::to_string(kMaxLineTicks) +
                          " line ticks; give --seconds or --ticks");
  }
  VirtualPc& pc = session.pc();
  song.divisor = pc.pit_divisor();
  song.first_tick_time = pc.next_irq();
  RenderPlan plan = plan_module(song, length, is_audio ? rate_of(o) : kNativeRate);
  // A render that keys change is no longer whole loops of the song.
  if (!o.keys.empty()) plan.has_loop = false;
  // The chip sample at which the render stops: for audio, as far as the
  // file's last sample needs; for the register formats, where the ticks or
  // seconds end.
  uint64_t end = is_audio ? plan.chip_samples
                 : length.seconds > 0 ? seconds_to_chip(length.seconds)
                                      : ticks_end_sample(song, plan.ticks);
  if (renderer) audio = std::make_unique<AudioSink>(job.output, o, plan, tags);
  if (o.volume_given) session.set_volume(o.volume);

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

  uint64_t loop_sample = 0;
  bool have_loop = false;
  apply_keys(0);
  for (uint64_t t = 1; !session.stopped(); ++t) {
    uint64_t at = sample_of(pc.next_irq());
    if (at >= end) break;
    render_to(at);
    pc.run_until(at * VirtualPc::kPitClocksPerSample);
    if (song.found && t == song.loop_start_tick) {
      loop_sample = at;
      have_loop = true;
    }
    apply_keys(static_cast<uint32_t>(t));
    if ((t & 255) == 0) {
      check_cancel(job, o);
      progress(double(at) / double(end));
    }
  }
  uint64_t total_samples = end;
  if (session.stopped()) {
    total_samples = sample_of(pc.now());
    if (audio) audio->end_at(chip_to_rate(total_samples, plan.rate));
  }
  render_to(total_samples);

  if (audio) {
    audio->finish(report, plan);
  } else if (text) {
    write_text(job.output, capture.regs);
  } else {
    capture.log.total_samples = total_samples;
    set_vgm_tags(capture.log, tags);
    // The loop point only stands for a render of whole loops of the song.
    capture.log.has_loop = have_loop && o.keys.empty() && by_loops && loop_sample < total_samples;
    capture.log.loop_sample = loop_sample;
    write_chip_log(job.output, o.format, capture.log);
  }
  progress(1.0);
}

// A chip log: its writes go to the chip at their samples, or into another
// chip-log format. Further loops replay the part after the loop point.
void render_chip_log(const RenderJob& job, const RenderOptions& o, const std::vector<uint8_t>& bytes,
                     const std::function<void(double)>& progress, RenderReport* report) {
  if (o.format == "regs") throw output::Error(job.input + ": the regs format needs a module, not a chip log");
  if (!o.keys.empty()) throw output::Error(job.input + ": --keys needs a module, not a chip log");
  if (o.ticks && o.seconds == 0)
    throw output::Error(job.input + ": --ticks needs a module, not a chip log (give --seconds)");
  ChipLog in;
  try {
    in = output::read_chip_log(bytes);
  } catch (const output::Error& e) {
    throw output::Error(job.input + ": " + e.what());
  }
  if (report) report->warnings = in.warnings;

  // Lay the loops out one after another.
  ChipLog log = in;
  if (in.has_loop && o.loops > 1) {
    uint64_t period = in.total_samples - in.loop_sample;
    auto first = std::lower_bound(in.writes.begin(), in.writes.end(), in.loop_sample,
                                  [](const ChipWrite& w, uint64_t s) { return w.sample < s; });
    for (uint32_t k = 1; k < o.loops; ++k)
      for (auto it = first; it != in.writes.end(); ++it)
        log.writes.push_back({it->sample + k * period, it->reg, it->value});
    log.total_samples += (o.loops - 1) * period;
  }
  log.warnings.clear();
  if (o.seconds > 0) {
    log.total_samples = seconds_to_chip(o.seconds);
    while (!log.writes.empty() && log.writes.back().sample > log.total_samples) log.writes.pop_back();
    log.has_loop = false;
  }

  if (!is_audio_format(o.format)) {
    write_chip_log(job.output, o.format, log);
    progress(1.0);
    return;
  }
  RenderPlan plan = plan_chip_log(in.total_samples, in.has_loop, in.loop_sample, length_of(o), rate_of(o));
  chip::Ym3812 chip;
  AudioSink audio(job.output, o, plan, chip_log_tags(in, job.input));
  std::vector<int16_t> block(kBlock);
  uint64_t sample = 0;
  size_t w = 0;
  // A register write takes the bus longer than one chip sample, so writes
  // that a log gives the same time (DRO's milliseconds, VGM's 44.1 kHz
  // steps) reach the chip one sample after another, as they would from a
  // real program: a key off and a key on of the same moment are both seen.
  // Past the log's end (a fade, the resampler's margin) the chip plays on
  // with no further writes.
  uint64_t bus_free = 0;
  auto due = [&](const ChipWrite& wr) { return std::max(wr.sample, bus_free); };
  while (sample < plan.chip_samples) {
    while (w < log.writes.size() && due(log.writes[w]) <= sample) {
      chip.write(log.writes[w].reg, log.writes[w].value);
      bus_free = sample + 1;
      ++w;
    }
    uint64_t until = std::min<uint64_t>(plan.chip_samples, sample + kBlock);
    if (w < log.writes.size()) until = std::min(until, due(log.writes[w]));
    size_t n = static_cast<size_t>(until - sample);
    chip.generate(block.data(), n);
    audio.push(block.data(), n);
    sample = until;
    if ((w & 1023) == 0) progress(double(sample) / double(plan.chip_samples));
    check_cancel(job, o);
  }
  audio.finish(report, plan);
  progress(1.0);
}

}  // namespace

unsigned usable_cores() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) return unsigned(CPU_COUNT(&cpus));
  return std::max(1u, std::thread::hardware_concurrency());
}

bool is_audio_format(const std::string& format) {
  for (const FormatInfo& f : kFormats)
    if (format == f.name) return f.audio;
  return false;
}

bool format_from_name(const std::string& name, std::string& format) {
  std::string l = lower(name);
  for (const FormatInfo& f : kFormats) {
    if (l == f.name) {
      format = f.name;
      return true;
    }
  }
  return false;
}

bool format_from_extension(const std::string& path, std::string& format) {
  size_t dot = path.find_last_of('.');
  size_t slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  return format_from_name(path.substr(dot + 1), format);
}

std::string extension_of(const std::string& format) { return format; }

std::string format_list() {
  std::string list;
  for (const FormatInfo& f : kFormats) list += (list.empty() ? "" : ", ") + std::string(f.name);
  return list;
}

bool run_render_job(const RenderJob& job, const RenderOptions& options, std::string& message,
                    const std::function<void(double)>& progress, RenderReport* report) {
  try {
    std::vector<uint8_t> bytes = job.bytes;
    if (bytes.empty() && !read_file(job.input, bytes, message)) return false;
    if (job.output != "-" && job.input != "-") output::check_not_input(job.input, job.output);
    std::string reason;
    output::Format format = recognise_input(bytes, reason);
    if (format == output::Format::Module)
      render_module(job, options, std::move(bytes), progress, report);
    else if (format == output::Format::Unknown)
      throw output::Error(job.input + ": " + reason);
    else
      render_chip_log(job, options, bytes, progress, report);
    return true;
  } catch (const std::exception& e) {
    message = e.what();
    return false;
  }
}

}  // namespace velda::host

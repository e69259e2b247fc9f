#include "lib/song.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "host/render_plan.h"
#include "host/renderer.h"
#include "host/session.h"
#include "host/song.h"
#include "host/tags.h"
#include "output/chiplog.h"
#include "output/pcm16.h"
#include "output/resampler.h"

namespace velda::lib {

// Built without libsoxr (the WebAssembly build) only the chip's own rate is
// offered: no resampler is ever made, and none is needed to free one.
void Song::DropResampler::operator()(output::Resampler* resampler) const {
#ifdef VELDA_HAVE_RESAMPLER
  delete resampler;
#else
  (void)resampler;
#endif
}

namespace {

constexpr uint64_t kForever = UINT64_MAX;
constexpr size_t kBlock = 4096;  // frames or chip samples made at a time
// Chip samples fed to the resampler past what the missing frames need. The
// resampler gives its output in steps: with 16, a live player's calls of
// 256 frames fed it (and rendered the chip) 1.55 times each on average,
// every time with a cost of its own; with 32, 1.15 times, and an action
// still lands within 0.7 ms of what the frames asked for need (with 40 or
// more, a key made at the wrong moment of the resampler's steps has most of
// its effect in the second buffer the device asks for after it, not the
// first).
constexpr uint64_t kFeedMargin = 32;
constexpr uint32_t kImageLimit = 0x10000;  // the engine's positions are 16 bits wide

[[noreturn]] void fail(velda_status status, std::string text) { throw OpenError{status, std::move(text)}; }

}  // namespace

class Source {
 public:
  virtual ~Source() = default;
  // The next n chip samples, for a velda_render or velda_seek that asks for
  // few frames (`short_call`) or many.
  virtual void render(int16_t* out, size_t n, bool short_call) = 0;
  // Levels of the samples rendered from now on are raised in `into` (none
  // when null).
  virtual void set_levels(chip::Ym3812::Levels* into) = 0;
  // What the levels hold of the samples rendered so far is no longer wanted.
  virtual void drop_levels() {}
  // Modules: a front-end action, between two ticks.
  virtual void apply(host::Action) {}
  virtual void set_volume(uint8_t) {}
};

// A module: its player on the virtual PC, the chip clocked by the samples.
//
// The feeds of short calls (a live player's, a few hundred samples after
// each sleep of its audio thread) are served from a batch of chip samples
// rendered ahead:
// a chip that renders a few hundred samples at a time finds its tables gone
// from the cache and costs about twice as much a sample. The engine (player,
// virtual PC, chip) is saved every kCheckpoint samples of a batch; an action
// first takes it back to where feeding stands, from the last copy at or
// before it, rendering again what was fed after the copy and dropping the
// rest. The engine is deterministic, so the samples fed, and where an action
// lands, are those of rendering no further than feeding.
//
// What rendering reports (the writes for the callback, the marks of the
// position, the levels) is kept until the samples it belongs to are fed: the
// writes and the mark of a tick with the feed that reaches the sample its
// interrupt falls due at, which is the feed that runs the tick when nothing
// is rendered ahead; the levels a kLevelStep of samples at a time, each step
// once it has been fed whole (feeds of any size, ahead or not).
class ModuleSource final : public Source, private host::OplSink {
 public:
  static constexpr size_t kCheckpoint = 1024;
  static constexpr size_t kLevelStep = 256;

  ModuleSource(Song& song, const std::vector<uint8_t>& image, int volume, size_t ahead)
      : song_(song), session_(image), renderer_(session_), batch_(ahead) {
    host::VirtualPc& pc = session_.pc();
    pc.set_sink(this);
    session_.start();  // accepted: the song was opened with it
    const Player& p = session_.player();
    song_.mark(0, p.order_pos, p.line_no, 0);
    pc.set_irq_observer([this] {
      if (!replaying_) marks_.push({due(), mark_here()});
    });
    if (volume != 64) session_.set_volume(static_cast<uint8_t>(volume));
  }
  ~ModuleSource() override { session_.pc().set_sink(nullptr); }

  void render(int16_t* out, size_t n, bool short_call) override {
    const uint64_t end = fed_ + n;
    while (n > 0) {
      if (ahead_used_ == ahead_size_) {
        // Long calls keep the chip's tables warm by themselves.
        if (batch_ == 0 || !short_call || n >= kCheckpoint) {
          make(out, n);
          break;
        }
        render_batch();
      }
      const size_t k = std::min(n, ahead_size_ - ahead_used_);
      std::copy(ahead_.begin() + static_cast<std::ptrdiff_t>(ahead_used_),
                ahead_.begin() + static_cast<std::ptrdiff_t>(ahead_used_ + k), out);
      ahead_used_ += k;
      out += k;
      n -= k;
    }
    fed_ = end;
    release();
  }
  void set_levels(chip::Ym3812::Levels* into) override {
    step_back();
    into_ = into;
    step_levels_ = {};
    peaks_.clear();
    renderer_.chip().set_levels(into ? &step_levels_ : nullptr);
  }
  void drop_levels() override {
    if (!into_) return;
    step_back();
    step_levels_ = {};
  }
  // The virtual PC stands where the last feed left it: every tick that
  // reaches into the samples fed has run, the next has not.
  void apply(host::Action action) override {
    step_back();
    session_.apply(action);
    const Song::Mark m = mark_here();
    song_.mark(m.chip_sample, m.order, m.line, m.tick);
  }
  void set_volume(uint8_t volume) override {
    step_back();
    session_.set_volume(volume);
  }

 private:
  // What rendering reported, kept until it is fed: from `due` on (the tick's
  // first sample; a level step's end).
  template <typename T>
  struct Kept {
    std::vector<T> items;
    size_t head = 0;
    void push(const T& item) { items.push_back(item); }
    template <typename Give>
    void release(uint64_t fed, Give&& give) {
      while (head < items.size() && items[head].due < fed) give(items[head++]);
      if (head == items.size()) clear();
    }
    void clear() {
      items.clear();
      head = 0;
    }
  };
  struct Write {
    uint64_t due, sample;
    uint8_t reg, value;
  };
  struct Marked {
    uint64_t due;
    Song::Mark mark;
  };
  struct Peaks {
    uint64_t due;  // the last sample of the step
    chip::Ym3812::Levels levels;
  };
  // The engine at a checkpoint of the batch.
  struct Saved {
    explicit Saved(const Player& p) : player(p) {}
    Player player;
    host::VirtualPc::State pc;
    host::ChipRenderer::Snapshot chip;
    chip::Ym3812::Levels step_levels;
  };

  void opl_write(const host::OplEvent& e) override {
    renderer_.opl_write(e);
    const uint64_t sample = host::sample_of(e.pit_time);
    if (!rendering_)
      song_.on_write(sample, e.reg, e.value);  // the start, an action
    else if (!replaying_)
      writes_.push({due(), sample, e.reg, e.value});
  }
  uint8_t opl_status() override { return renderer_.opl_status(); }

  uint64_t due() { return host::sample_of(session_.pc().irq_due()); }
  Song::Mark mark_here() {
    const Player& p = session_.player();
    return {host::sample_of(session_.pc().now()), p.order_pos, p.line_no, session_.pc().ticks()};
  }

  // The next n chip samples from the chip, cut at the level steps.
  void make(int16_t* out, size_t n) {
    rendering_ = true;
    while (n > 0) {
      size_t k = n;
      if (into_) k = std::min<uint64_t>(k, kLevelStep - renderer_.sample() % kLevelStep);
      renderer_.render(out, k);
      out += k;
      n -= k;
      if (into_ && renderer_.sample() % kLevelStep == 0) {
        if (!replaying_) peaks_.push({renderer_.sample() - 1, step_levels_});
        step_levels_ = {};
      }
    }
    rendering_ = false;
  }

  void render_batch() {
    if (ahead_.size() < batch_) ahead_.resize(batch_);
    while (saved_.size() * kCheckpoint < batch_) saved_.emplace_back(session_.player());
    for (size_t done = 0; done < batch_; done += kCheckpoint) {
      Saved& at = saved_[done / kCheckpoint];
      at.player = session_.player();
      at.pc = session_.pc().state();
      renderer_.save(at.chip);
      at.step_levels = step_levels_;
      make(ahead_.data() + done, std::min(kCheckpoint, batch_ - done));
    }
    ahead_size_ = batch_;
    ahead_used_ = 0;
  }

  // The engine back at where feeding stands, as if nothing had been
  // rendered past it; what was reported past it was never fed.
  void step_back() {
    if (ahead_used_ == ahead_size_) return;
    const size_t from = ahead_used_ / kCheckpoint * kCheckpoint;
    const Saved& at = saved_[from / kCheckpoint];
    session_.player() = at.player;
    session_.pc().restore(at.pc);
    renderer_.restore(at.chip);
    step_levels_ = at.step_levels;
    replaying_ = true;
    make(ahead_.data() + from, ahead_used_ - from);
    replaying_ = false;
    ahead_size_ = ahead_used_ = 0;
    writes_.clear();
    marks_.clear();
    peaks_.clear();
  }

  void release() {
    writes_.release(fed_, [this](const Write& w) { song_.on_write(w.sample, w.reg, w.value); });
    marks_.release(fed_, [this](const Marked& m) { song_.marks_.push_back(m.mark); });
    peaks_.release(fed_, [this](const Peaks& p) {
      for (int i = 0; i < 9; ++i) into_->channel[i] = std::max(into_->channel[i], p.levels.channel[i]);
      for (int i = 0; i < chip::Ym3812::Levels::kDrums; ++i)
        into_->drum[i] = std::max(into_->drum[i], p.levels.drum[i]);
    });
  }

  Song& song_;
  host::Session session_;
  host::ChipRenderer renderer_;
  uint64_t fed_ = 0;  // chip samples fed
  bool rendering_ = false;  // the chip renders: what the virtual PC does is a tick's
  bool replaying_ = false;  // a step back renders again what was fed
  Kept<Write> writes_;
  Kept<Marked> marks_;
  Kept<Peaks> peaks_;
  chip::Ym3812::Levels* into_ = nullptr;
  chip::Ym3812::Levels step_levels_{};  // the level step being rendered

  // The batch: ahead_[0, ahead_size_) up to where the chip stands, of which
  // the first ahead_used_ have been fed; saved_[i] the engine at its sample
  // i * kCheckpoint.
  size_t batch_;
  std::vector<int16_t> ahead_;
  size_t ahead_size_ = 0, ahead_used_ = 0;
  std::vector<Saved> saved_;
};

// A chip log: its writes reach the chip at their samples; after the end the
// part from the loop point on plays again, for as long as it is asked to.
// Rendered as it is fed, with nothing ahead: its writes and levels are those
// of the samples fed.
class LogSource final : public Source {
 public:
  LogSource(Song& song, const output::ChipLog& log) : song_(song), log_(log) {
    if (log.has_loop) {
      loop_first_ = static_cast<size_t>(
          std::lower_bound(log.writes.begin(), log.writes.end(), log.loop_sample,
                           [](const output::ChipWrite& w, uint64_t s) { return w.sample < s; }) -
          log.writes.begin());
      period_ = log.total_samples - log.loop_sample;
    }
  }

  void render(int16_t* out, size_t n, bool) override {
    const uint64_t end = sample_ + n;
    while (sample_ < end) {
      const output::ChipWrite* w;
      while ((w = next()) != nullptr && due(*w) <= sample_) {
        chip_.write(w->reg, w->value);
        song_.on_write(sample_, w->reg, w->value);
        bus_free_ = sample_ + 1;
        ++index_;
      }
      uint64_t until = end;
      if (w) until = std::min(until, due(*w));
      chip_.generate(out, static_cast<size_t>(until - sample_));
      out += until - sample_;
      sample_ = until;
    }
  }
  void set_levels(chip::Ym3812::Levels* into) override { chip_.set_levels(into); }

 private:
  // The next write to make, with the loops laid one after another.
  const output::ChipWrite* next() {
    if (index_ == log_.writes.size()) {
      if (!log_.has_loop || loop_first_ == log_.writes.size()) return nullptr;
      index_ = loop_first_;
      offset_ += period_;
    }
    current_ = log_.writes[index_];
    current_.sample += offset_;
    return &current_;
  }
  // A register write takes the bus longer than one chip sample, so writes
  // that a log gives the same time (DRO's milliseconds, VGM's 44.1 kHz
  // steps) reach the chip one sample after another, as they would from a
  // real program: a key off and a key on of the same moment are both seen.
  uint64_t due(const output::ChipWrite& w) const { return std::max(w.sample, bus_free_); }

  Song& song_;
  const output::ChipLog& log_;
  chip::Ym3812 chip_;
  size_t index_ = 0, loop_first_ = 0;
  uint64_t offset_ = 0, period_ = 0;
  uint64_t sample_ = 0, bus_free_ = 0;
  output::ChipWrite current_{};
};

Song::Song(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
  if (bytes_.empty()) fail(VELDA_ERR_FORMAT, "the file is empty");
  std::string reason;
  output::Format format = host::recognise_input(bytes_, reason);
  switch (format) {
    case output::Format::Module: kind_ = VELDA_KIND_MODULE; break;
    case output::Format::Vgm: kind_ = VELDA_KIND_VGM; break;
    case output::Format::Vgz: kind_ = VELDA_KIND_VGZ; break;
    case output::Format::Dro: kind_ = VELDA_KIND_DRO; break;
    case output::Format::NativeLog: kind_ = VELDA_KIND_NATIVE_LOG; break;
    case output::Format::Unknown: fail(VELDA_ERR_FORMAT, reason);
  }

  if (kind_ == VELDA_KIND_MODULE) {
    host::Session session(bytes_);
    LoadResult result = session.start();
    if (result != load_accepted) fail(VELDA_ERR_FORMAT, module_reason_text(result));
    const Player& p = session.player();
    order_count_ = p.order_count;
    order_list_ = p.order_list;
    pattern_table_ = p.pattern_table;
    std::vector<std::string> lines = host::description_lines(bytes_);
    for (const std::string& line : lines) description_ += (description_.empty() ? "" : "\n") + line;
    if (!lines.empty()) title_ = lines.front();
    song_ = host::find_song_length(bytes_);
    tick_rate_ = song_.tick_rate();
    if (song_.found) {
      has_loop_ = true;
      length_ticks_ = song_.length_ticks();
      loop_start_ticks_ = song_.loop_start_tick - 1;
      length_chip_ = host::ticks_end_sample(song_, length_ticks_);
      loop_start_chip_ = host::ticks_end_sample(song_, loop_start_ticks_);
    }
  } else {
    try {
      log_ = std::make_unique<output::ChipLog>(output::read_chip_log(bytes_));
    } catch (const output::Error& e) {
      fail(VELDA_ERR_FORMAT, e.what());
    }
    title_ = log_->title;
    description_ = log_->title;
    has_loop_ = log_->has_loop;
    length_chip_ = log_->total_samples;
    loop_start_chip_ = log_->has_loop ? log_->loop_sample : 0;
    bytes_.clear();
    bytes_.shrink_to_fit();
  }
  restart();
}

Song::~Song() = default;

void Song::restart() {
  source_.reset();
  marks_.clear();
  held_.clear();  // the writes of a playback that is gone
  if (kind_ == VELDA_KIND_MODULE)
    source_ = std::make_unique<ModuleSource>(*this, bytes_, volume_, ahead_);
  else
    source_ = std::make_unique<LogSource>(*this, *log_);
  if (levels_on_) source_->set_levels(&levels_);
  resampler_.reset();  // made when the first frames are (an open that sets another rate pays for one)
  chip_done_ = 0;
  flushed_ = false;
  queue_.clear();
  queue_pos_ = 0;
  frames_out_ = 0;
}

void Song::set_output(uint32_t rate, int channels, velda_sample_format format) {
  if ((rate != VELDA_RATE_NATIVE && (rate < 8000 || rate > 384000)) || (channels != 1 && channels != 2) ||
      (format != VELDA_INT16 && format != VELDA_FLOAT32))
    fail(VELDA_ERR_ARGUMENT, "output out of range");
#ifndef VELDA_HAVE_RESAMPLER
  if (rate != VELDA_RATE_NATIVE) fail(VELDA_ERR_NOT_APPLICABLE, "built without a resampler");
#endif
  rate_ = rate;
  channels_ = channels;
  format_ = format;
  restart();
}

void Song::set_ahead(size_t chip_samples) {
  ahead_ = chip_samples / ModuleSource::kCheckpoint * ModuleSource::kCheckpoint;
  restart();
}

void Song::set_low_latency(bool enable) {
  low_latency_ = enable;
  restart();
}

double Song::rate() const {
  return rate_ == VELDA_RATE_NATIVE ? output::kChipRate : double(rate_);
}

// Output frames and chip samples, as every render counts them.
uint64_t Song::frames_of(uint64_t chip_samples) const {
  return chip_samples == kForever ? kForever : host::chip_to_rate(chip_samples, int(rate_));
}

uint64_t Song::chip_of(uint64_t frames) const { return host::rate_to_chip(frames, int(rate_)); }

uint64_t Song::loops_chip_sample() const {
  if (!has_loop_) return kind_ == VELDA_KIND_MODULE ? kForever : length_chip_;
  if (loops_ == 0) return kForever;
  if (kind_ == VELDA_KIND_MODULE) return host::ticks_end_sample(song_, song_.ticks_for_loops(loops_));
  return length_chip_ + uint64_t(loops_ - 1) * (length_chip_ - loop_start_chip_);
}

uint64_t Song::end_chip_sample() const {
  uint64_t end = loops_chip_sample();
  if (end == kForever || !has_loop_ || fade_seconds_ <= 0) return end;
  return end + static_cast<uint64_t>(std::llround(fade_seconds_ * output::kChipRate));
}

uint64_t Song::total_frames() const {
  uint64_t end = end_chip_sample();
  return end == kForever ? 0 : frames_of(end);
}

void Song::mark(uint64_t chip_sample, uint32_t order, uint32_t line, uint64_t tick) {
  marks_.push_back({chip_sample, order, line, tick});
}

void Song::on_write(uint64_t sample, uint8_t reg, uint8_t value) {
  if (reg == 0xBD) rhythm_ = (value & 0x20) != 0;
  if (!inside_)
    held_.push_back({sample, reg, value});
  else if (callback_)
    callback_(callback_user_, sample, reg, value);
}

// Writes made outside velda_render and velda_seek (the player's start, the
// actions) reach the callback at the start of the next of them, first.
Song::Inside::Inside(Song& song) : song_(song), was_inside_(song.inside_) {
  if (song.callback_)
    for (const Write& w : song.held_) song.callback_(song.callback_user_, w.sample, w.reg, w.value);
  song.held_.clear();
  song.inside_ = true;
}
Song::Inside::~Inside() { song_.inside_ = was_inside_; }

void Song::feed(size_t n) {
  if (chip_block_.size() < n) chip_block_.resize(n);
  source_->render(chip_block_.data(), n, short_call_);
  chip_done_ += n;
#ifdef VELDA_HAVE_RESAMPLER
  if (rate_ != VELDA_RATE_NATIVE) resampler().process(chip_block_.data(), n, queue_);
#endif
}

#ifdef VELDA_HAVE_RESAMPLER
output::Resampler& Song::resampler() {
  if (!resampler_) resampler_.reset(new output::Resampler(
        double(rate_), low_latency_ ? output::Resampler::Use::Live : output::Resampler::Use::Render));
  return *resampler_;
}
#endif

size_t Song::render(void* buffer, size_t frames) {
  Inside inside(*this);
  short_call_ = chip_of(frames) < ModuleSource::kCheckpoint;
  const uint64_t total = total_frames();
  if (total != 0) frames = static_cast<size_t>(std::min<uint64_t>(frames, total > frames_out_ ? total - frames_out_ : 0));
  const uint64_t end_chip = end_chip_sample();
  const uint64_t fade_start = has_loop_ && fade_seconds_ > 0 ? frames_of(loops_chip_sample()) : kForever;
  size_t done = 0;
  while (done < frames) {
    size_t n = std::min(kBlock, frames - done);
    if (scratch_.size() < n) scratch_.resize(n);
    float* mono = scratch_.data();
    if (rate_ == VELDA_RATE_NATIVE) {
      feed(n);
      for (size_t i = 0; i < n; ++i) mono[i] = float(chip_block_[i]) / 32768.0f;
    } else {
      // No more chip samples than the frames asked for need (the filter's
      // delay aside) and kFeedMargin more, so that an action is heard soon
      // after it is made.
      while (queue_.size() - queue_pos_ < n && !flushed_) {
        if (chip_done_ < end_chip) {
          uint64_t short_by = chip_of(n - (queue_.size() - queue_pos_)) + kFeedMargin;
          feed(static_cast<size_t>(std::min<uint64_t>({kBlock / 2, short_by, end_chip - chip_done_})));
        } else {
#ifdef VELDA_HAVE_RESAMPLER
          resampler().flush(queue_);
#endif
          flushed_ = true;
        }
      }
      size_t have = std::min(n, queue_.size() - queue_pos_);
      std::copy(queue_.begin() + queue_pos_, queue_.begin() + queue_pos_ + have, mono);
      std::fill(mono + have, mono + n, 0.0f);  // the filter gave less than its length: silence
      queue_pos_ += have;
      if (queue_pos_ > (1u << 16) && queue_pos_ * 2 > queue_.size()) {
        queue_.erase(queue_.begin(), queue_.begin() + queue_pos_);
        queue_pos_ = 0;
      }
    }
    if (fade_start != kForever) host::Fade(fade_start, total - fade_start).apply(mono, n, frames_out_);
    if (format_ == VELDA_INT16) {
      int16_t* out = static_cast<int16_t*>(buffer) + done * channels_;
      for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < channels_; ++c) *out++ = output::to_int16(mono[i]);
    } else {
      float* out = static_cast<float*>(buffer) + done * channels_;
      for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < channels_; ++c) *out++ = mono[i];
    }
    done += n;
    frames_out_ += n;
  }
  // Positions older than the one in force at the last frame handed out are
  // not asked for again.
  uint64_t at = chip_of(frames_out_);
  while (marks_.size() > 1 && marks_[1].chip_sample <= at) marks_.pop_front();
  return frames;
}

void Song::seek(double seconds) {
  if (!(seconds >= 0) || !std::isfinite(seconds)) fail(VELDA_ERR_ARGUMENT, "bad time");
  Inside inside(*this);
  uint64_t target = static_cast<uint64_t>(std::llround(std::min(seconds * rate(), 9.0e18)));
  uint64_t total = total_frames();
  if (total != 0) target = std::min(target, total);
  if (target < frames_out_) restart();
  std::vector<float> sink(kBlock * 2);
  while (frames_out_ < target) {
    if (render(sink.data(), static_cast<size_t>(std::min<uint64_t>(kBlock, target - frames_out_))) == 0) break;
  }
  levels_ = {};
  source_->drop_levels();
}

void Song::info(velda_info& info) const {
  info = velda_info{};
  info.kind = kind_;
  info.title = title_.c_str();
  info.description = description_.c_str();
  info.order_count = order_count_;
  info.tick_rate = tick_rate_;
  info.writes = log_ ? log_->writes.size() : 0;
  info.has_loop = has_loop_;
  info.length_ticks = length_ticks_;
  info.loop_start_ticks = loop_start_ticks_;
  info.length_seconds = double(length_chip_) / output::kChipRate;
  info.loop_start_seconds = double(loop_start_chip_) / output::kChipRate;
  info.length_frames = frames_of(length_chip_);
  info.loop_start_frames = frames_of(loop_start_chip_);
  info.total_frames = total_frames();
}

void Song::position(velda_position& position) const {
  position = velda_position{};
  uint64_t chip = chip_of(frames_out_);
  for (auto it = marks_.rbegin(); it != marks_.rend(); ++it) {
    if (it->chip_sample <= chip) {
      position.order = it->order;
      position.line = it->line;
      position.tick = it->tick;
      break;
    }
  }
  position.chip_samples = chip;
  position.frame = frames_out_;
  position.seconds = double(frames_out_) / rate();
  if (has_loop_ && frames_out_ >= frames_of(length_chip_)) {
    // Loops completed: the largest n whose end has been handed out.
    uint64_t period = std::max<uint64_t>(1, length_chip_ - loop_start_chip_);
    uint64_t n = 1 + (chip - std::min(chip, length_chip_)) / period;
    auto ended = [&](uint64_t k) {
      uint64_t end = kind_ != VELDA_KIND_MODULE ? length_chip_ + (k - 1) * period
                                                : host::ticks_end_sample(song_, song_.ticks_for_loops(uint32_t(k)));
      return frames_of(end) <= frames_out_;
    };
    while (n > 1 && !ended(n)) --n;
    while (ended(n + 1)) ++n;
    position.loop = static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX));
  }
  uint64_t total = total_frames();
  position.fading = has_loop_ && fade_seconds_ > 0 && total != 0 && frames_out_ >= frames_of(loops_chip_sample()) &&
                    frames_out_ < total;
}

void Song::set_volume(int volume) {
  if (!is_module()) fail(VELDA_ERR_NOT_APPLICABLE, "not a module");
  if (volume < 0 || volume > 64) fail(VELDA_ERR_ARGUMENT, "volume out of range");
  volume_ = volume;
  source_->set_volume(static_cast<uint8_t>(volume));
}

void Song::next_order() {
  if (!is_module()) fail(VELDA_ERR_NOT_APPLICABLE, "not a module");
  source_->apply(host::Action::right);
}

void Song::previous_order() {
  if (!is_module()) fail(VELDA_ERR_NOT_APPLICABLE, "not a module");
  source_->apply(host::Action::left);
}

// The module's bytes as the engine reads them.
namespace {
struct Image {
  const std::vector<uint8_t>& bytes;
  uint32_t size() const { return uint32_t(std::min<size_t>(bytes.size(), kImageLimit)); }
  uint8_t operator[](uint32_t pos) const { return pos < size() ? bytes[pos] : 0; }
};
}  // namespace

int Song::order_pattern(uint32_t order) const {
  if (!is_module()) fail(VELDA_ERR_NOT_APPLICABLE, "not a module");
  if (order >= order_count_) return -1;
  Image image{bytes_};
  uint8_t entry = image[order_list_ + order];
  for (uint32_t steps = 0; (entry & 0x80) && steps < order_count_; ++steps)
    entry = image[order_list_ + (entry & 0x7F)];
  return entry & 0x7F;
}

bool Song::line(uint32_t order, uint32_t line, velda_cell cells[9]) const {
  int pattern = order_pattern(order);
  if (pattern < 0 || line > 63) return false;
  std::fill(cells, cells + 9, velda_cell{});
  Image image{bytes_};
  const uint32_t size = image.size();
  uint32_t slot = pattern_table_ + 2u * uint32_t(pattern);
  uint32_t ptr = uint32_t(image[slot]) | uint32_t(image[slot + 1]) << 8;
  if (ptr >= size) ptr = 0;
  // The records are read one after another, as the sequencer reads them: a
  // record plays at the line it names when the lines before have passed it.
  for (uint32_t at_line = 0; at_line <= line && ptr != 0; ++at_line) {
    if ((image[ptr] & 0x7F) != at_line) continue;
    bool last_record = (image[ptr] & 0x80) != 0;
    uint32_t pos = ptr + 1;
    for (;;) {
      if (pos + 3 > size) {
        ptr = 0;
        break;
      }
      uint8_t channel = image[pos], note = image[pos + 1], inst_effect = image[pos + 2], param = 0;
      uint32_t next = pos + 3;
      if (inst_effect & 0x0F) {
        if (next >= size) {
          ptr = 0;
          break;
        }
        param = image[next++];
      }
      if (at_line == line && (channel & 0x7F) < 9) {
        velda_cell& cell = cells[channel & 0x7F];
        cell.note = note & 0x0F;
        cell.octave = (note >> 4) & 7;
        cell.instrument = uint8_t((note & 0x80) >> 3 | inst_effect >> 4);
        cell.effect = inst_effect & 0x0F;
        cell.parameter = param;
      }
      if (channel & 0x80) {
        ptr = last_record || next >= size ? 0 : next;
        break;
      }
      pos = next;
    }
  }
  return true;
}

void Song::enable_levels(bool enable) {
  levels_on_ = enable;
  levels_ = {};
  source_->set_levels(enable ? &levels_ : nullptr);
}

void Song::take_levels(float levels[VELDA_LEVELS], int& rhythm) {
  for (int i = 0; i < 9; ++i) levels[i] = std::min(1.0f, float(levels_.channel[i]) / 32768.0f);
  for (int i = 0; i < chip::Ym3812::Levels::kDrums; ++i)
    levels[9 + i] = std::min(1.0f, float(levels_.drum[i]) / 32768.0f);
  rhythm = rhythm_;
  levels_ = {};
}

}  // namespace velda::lib

#include "host/play/playback.h"

#include "host/play/view.h"

#include <algorithm>
#include <cstring>

namespace velda::play {

namespace {
// Snapshots kept at most: a little over two seconds at 48 kHz, enough for
// the write rate over the last second heard.
constexpr size_t kHistoryLimit = 1024;
std::vector<std::string> split_lines(const char* text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (*p != '\r') {
      line += *p;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

SongFacts song_facts(velda_song* song, const std::string& file, size_t index, size_t count) {
  SongFacts f;
  f.file = file;
  f.index = index;
  f.count = count;
  velda_get_info(song, &f.info);
  f.title = f.info.title ? f.info.title : "";
  f.description = split_lines(f.info.description);
  f.info.title = nullptr;
  f.info.description = nullptr;
  f.module = f.info.kind == VELDA_KIND_MODULE;
  if (f.module) {
    for (uint32_t o = 0; o < f.info.order_count; ++o) {
      int pattern = velda_order_pattern(song, o);
      f.order_patterns.push_back(pattern);
      if (pattern < 0 || f.patterns.count(pattern)) continue;
      std::vector<velda_cell> cells(64 * 9);
      for (uint32_t line = 0; line < 64; ++line) velda_get_line(song, o, line, &cells[line * 9]);
      f.patterns[pattern] = std::move(cells);
    }
  }
  return f;
}

Playback::~Playback() {
  stop();
}

void Playback::drain_ended() {
  ended_wake_.drain();
}

void Playback::count_write(void* user, uint64_t, uint8_t, uint8_t) {
  // Called from inside velda_render, so under lock_.
  ++static_cast<Playback*>(user)->writes_;
}

void Playback::play(velda_song* song, uint64_t serial, bool meters) {
  // The live players' resampler, so that a key is heard soon.
  velda_set_low_latency(song, 1);
  velda_enable_levels(song, meters ? 1 : 0);
  velda_set_write_callback(song, &Playback::count_write, this);
  velda_song* old;
  {
    std::lock_guard<std::mutex> hold(lock_);
    old = song_;
    song_ = song;
    serial_ = serial;
    writes_ = 0;
    ended_ = false;
    end_frame_ = UINT64_MAX;
    snapshot(frame_, false);
  }
  velda_close(old);
}

void Playback::stop() {
  velda_song* old;
  {
    std::lock_guard<std::mutex> hold(lock_);
    old = song_;
    song_ = nullptr;
  }
  velda_close(old);
}

bool Playback::with_song(const std::function<void(velda_song*)>& fn) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!song_) return false;
  fn(song_);
  // A seek or an order change renders or resets the chip: what it left in
  // the meters is no part of what will be heard.
  float drop[VELDA_LEVELS];
  int rhythm;
  velda_get_levels(song_, drop, &rhythm);
  snapshot(frame_, ended_);
  return true;
}

void Playback::set_gain(float gain) {
  std::lock_guard<std::mutex> hold(lock_);
  gain_ = std::clamp(gain, 0.0f, 1.0f);
}

bool Playback::ended(uint64_t& serial) {
  std::lock_guard<std::mutex> hold(lock_);
  serial = serial_;
  return ended_;
}

uint64_t Playback::end_frame() {
  std::lock_guard<std::mutex> hold(lock_);
  return end_frame_;
}

void Playback::snapshot(uint64_t frame, bool ended) {
  Snapshot s;
  s.frame = frame;
  s.serial = serial_;
  s.writes = writes_;
  s.ended = ended;
  if (song_) {
    velda_get_position(song_, &s.position);
    int rhythm = 0;
    velda_get_levels(song_, s.levels, &rhythm);
    s.rhythm = rhythm != 0;
  }
  std::lock_guard<std::mutex> hold(history_lock_);
  if (!history_.empty() && history_.back().frame == frame) {
    // Two snapshots at one frame (a change between blocks): the later
    // state, the peaks of both.
    for (int i = 0; i < VELDA_LEVELS; ++i) s.levels[i] = std::max(s.levels[i], history_.back().levels[i]);
    history_.back() = s;
  } else {
    history_.push_back(s);
    if (history_.size() > kHistoryLimit) history_.pop_front();
  }
}

bool Playback::render(float* out, size_t frames) {
  std::lock_guard<std::mutex> hold(lock_);
  size_t done = 0;
  while (done < frames) {
    size_t n = std::min(kBlock, frames - done);
    size_t got = 0;
    if (song_ && !ended_) got = velda_render(song_, out + done, n);
    if (got > 0 && gain_ != 1.0f)
      for (size_t i = 0; i < got; ++i) out[done + i] *= gain_;
    std::fill(out + done + got, out + done + n, 0.0f);
    frame_ += n;
    if (song_ && !ended_ && got < n) {
      ended_ = true;
      end_frame_ = frame_ - n + got;
      snapshot(end_frame_, true);
      ended_wake_.signal();
    } else if (song_ && !ended_) {
      snapshot(frame_, false);
    }
    done += n;
  }
  return true;
}

Heard Playback::heard(uint64_t frame) {
  Heard h;
  std::lock_guard<std::mutex> hold(history_lock_);
  // The snapshot in force: the last one at or before the heard frame.
  auto at = std::upper_bound(history_.begin(), history_.end(), frame,
                             [](uint64_t f, const Snapshot& s) { return f < s.frame; });
  if (at != history_.begin()) h.at = *(at - 1);
  // Peaks of the blocks heard since the last look; a block is heard once
  // its last frame is.
  for (auto it = history_.begin(); it != at; ++it) {
    if (it->frame <= peaks_from_) continue;
    if (it->serial != h.at.serial) continue;
    for (int i = 0; i < VELDA_LEVELS; ++i) h.peaks[i] = std::max(h.peaks[i], it->levels[i]);
  }
  h.rhythm = h.at.rhythm;
  peaks_from_ = std::max(peaks_from_, frame);
  // Writes over the last second heard, of this song.
  uint64_t second_ago = frame > static_cast<uint64_t>(rate_) ? frame - rate_ : 0;
  for (auto it = history_.begin(); it != at; ++it) {
    if (it->frame >= second_ago && it->serial == h.at.serial) {
      double span = static_cast<double>(h.at.frame - it->frame) / rate_;
      if (span > 0.25) h.writes_per_second = static_cast<double>(h.at.writes - it->writes) / span;
      break;
    }
  }
  // Snapshots more than two seconds behind are not looked at again.
  while (history_.size() > 2 && history_[1].frame + 2 * static_cast<uint64_t>(rate_) < frame) history_.pop_front();
  return h;
}

uint64_t Playback::next_change_after(uint64_t frame) {
  std::lock_guard<std::mutex> hold(history_lock_);
  auto at = std::upper_bound(history_.begin(), history_.end(), frame,
                             [](uint64_t f, const Snapshot& s) { return f < s.frame; });
  if (at == history_.begin()) return at == history_.end() ? UINT64_MAX : at->frame;
  const Snapshot& now = *(at - 1);
  for (auto it = at; it != history_.end(); ++it) {
    if (it->serial != now.serial || it->position.line != now.position.line ||
        it->position.order != now.position.order || it->ended != now.ended)
      return it->frame;
  }
  return UINT64_MAX;
}

}  // namespace velda::play

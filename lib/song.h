// What stands behind a velda_song handle: the song's bytes and what they
// hold, the output settings, and the playback that renders frames from them.
//
// Playback is a source of chip samples (a module's player on the virtual PC
// driving the chip, or a chip log's writes fed to the chip at their samples),
// then the fade, the resampler for rates other than the chip's own, and the
// sample format and channels the caller asked for. Everything here reports
// failure by throwing; the C edge (api.cpp) turns that into a status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "chip/ym3812.h"
#include "host/song.h"
#include "velda.h"

namespace velda::output {
class Resampler;
struct ChipLog;
}  // namespace velda::output

namespace velda::lib {

// A reason a song cannot be opened, with its status.
struct OpenError {
  velda_status status;
  std::string text;
};

// The chip samples a song plays: one implementation for modules, one for
// chip logs. Writes made while it renders are reported to `Song::on_write`.
class Source;

class Song {
 public:
  // Throws OpenError when the bytes are not a song Velda plays.
  explicit Song(std::vector<uint8_t> bytes);
  ~Song();
  Song(const Song&) = delete;
  Song& operator=(const Song&) = delete;

  void set_output(uint32_t rate, int channels, velda_sample_format format);
  void set_low_latency(bool enable);
  // Modules: chip samples rendered ahead of what is fed, for the feeds of
  // short calls (82 ms; a live player's feeds are about 300 samples). Rounded down to a multiple
  // of the engine's checkpoint spacing; 0 renders no further than it feeds.
  // What is handed out and reported is the same either way. Restarts.
  static constexpr size_t kAhead = 4096;
  void set_ahead(size_t chip_samples);
  void set_loops(uint32_t loops) { loops_ = loops; }
  void set_fade(double seconds) { fade_seconds_ = seconds; }

  size_t render(void* buffer, size_t frames);
  void seek(double seconds);

  void info(velda_info& info) const;
  void position(velda_position& position) const;

  bool is_module() const { return kind_ == VELDA_KIND_MODULE; }
  void set_volume(int volume);
  int volume() const { return volume_; }
  void next_order();
  void previous_order();
  int order_pattern(uint32_t order) const;
  bool line(uint32_t order, uint32_t line, velda_cell cells[9]) const;

  void enable_levels(bool enable);
  void take_levels(float levels[VELDA_LEVELS], int& rhythm);
  void set_write_callback(velda_write_callback callback, void* user) {
    callback_ = callback;
    callback_user_ = user;
  }

  // A register write reaching the chip before chip sample `sample`.
  void on_write(uint64_t sample, uint8_t reg, uint8_t value);

 private:
  // Where a position holds from: kept for each tick rendered, so that the
  // position of the frames handed out can be told though the chip has been
  // rendered further.
  struct Mark {
    uint64_t chip_sample;
    uint32_t order, line;
    uint64_t tick;
  };
  friend class ModuleSource;
  struct Write {
    uint64_t sample;
    uint8_t reg, value;
  };
  // Held for the span of a velda_render or velda_seek.
  class Inside {
   public:
    explicit Inside(Song& song);
    ~Inside();

   private:
    Song& song_;
    bool was_inside_;
  };

  void restart();
  uint64_t end_chip_sample() const;    // UINT64_MAX: plays for ever
  uint64_t loops_chip_sample() const;  // where the last loop ends, or UINT64_MAX
  uint64_t frames_of(uint64_t chip_samples) const;
  uint64_t chip_of(uint64_t frames) const;
  double rate() const;
  uint64_t total_frames() const;
  void feed(size_t chip_samples);  // renders chip samples into the output queue
  output::Resampler& resampler();
  void mark(uint64_t chip_sample, uint32_t order, uint32_t line, uint64_t tick);

  // What the bytes hold.
  velda_kind kind_;
  std::vector<uint8_t> bytes_;
  std::unique_ptr<output::ChipLog> log_;  // chip logs
  std::string title_, description_;
  uint32_t order_count_ = 0;
  uint32_t order_list_ = 0, pattern_table_ = 0;  // positions in the module
  double tick_rate_ = 0;
  bool has_loop_ = false;
  uint64_t length_ticks_ = 0, loop_start_ticks_ = 0;
  host::SongLength song_;  // modules: the loop, and where each tick falls
  uint64_t length_chip_ = 0, loop_start_chip_ = 0;  // chip samples

  // Settings.
  uint32_t rate_ = 48000;  // 0: the chip's own
  int channels_ = 2;
  bool low_latency_ = false;  // the live players' resampler
  velda_sample_format format_ = VELDA_INT16;
  uint32_t loops_ = 1;
  double fade_seconds_ = 0;
  int volume_ = 64;
  velda_write_callback callback_ = nullptr;
  void* callback_user_ = nullptr;
  bool levels_on_ = false;
  size_t ahead_ = kAhead;

  // Playback.
  std::unique_ptr<Source> source_;
  struct DropResampler {
    void operator()(output::Resampler* resampler) const;
  };
  std::unique_ptr<output::Resampler, DropResampler> resampler_;
  uint64_t chip_done_ = 0;    // chip samples rendered
  bool flushed_ = false;      // the resampler has been drained at the end
  std::vector<float> queue_;  // output frames made and not yet handed out
  size_t queue_pos_ = 0;
  uint64_t frames_out_ = 0;   // frames handed out
  std::deque<Mark> marks_;
  std::vector<int16_t> chip_block_;
  std::vector<float> scratch_;
  chip::Ym3812::Levels levels_{};
  bool rhythm_ = false;
  bool inside_ = false;      // in velda_render or velda_seek
  bool short_call_ = false;  // the render asks for frames of fewer than a checkpoint's chip samples
  std::vector<Write> held_;  // writes made outside them, not yet reported
};

}  // namespace velda::lib

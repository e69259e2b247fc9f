// A stand-in for the part of libvelda the page uses, over the same internals,
// until the library itself builds here. Modules only play at the chip's rate.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/renderer.h"
#include "host/session.h"
#include "host/song.h"
#include "lib/include/velda.h"
#include "chip/ym3812.h"
#include "output/chiplog.h"

using namespace velda;

// Holds one open song and plays it as a stream of chip samples, in one of two ways. A chip log
// feeds its own writes to log_chip, while a module runs in a session whose writes pass through the
// tap to the renderer. Opening detects the kind, checks the data and calls restart, which rewinds
// to frame 0; changing the output or the loops does the same. velda_render then moves frame
// forward, and the information and position calls read from that shared state.
struct velda_song {
  // A chip log: its writes, played once.
  bool is_log = false;
  output::ChipLog log;
  chip::Ym3812 log_chip;
  size_t next_write = 0;
  uint64_t bus_free = 0;  // writes of one moment reach the chip a sample apart

  // The module's bytes, kept for the life of the song because each restart builds a new session
  // from them.
  std::vector<uint8_t> image;
  std::unique_ptr<host::Session> session;
  std::unique_ptr<host::ChipRenderer> renderer;
  host::SongLength length;
  std::string title;
  int channels = 2;
  velda_sample_format format = VELDA_INT16;
  uint32_t loops = 1;
  // In chip samples; 0 means no known end, and rendering then goes on for as long as it is asked.
  uint64_t total = 0;
  uint64_t frame = 0;
  velda_write_callback callback = nullptr;
  void* user = nullptr;

  // Sits between the session and the renderer. The callback sees each write first, with its time
  // converted to a sample number, and the write is then passed on unchanged, so watching does not
  // alter the sound.
  struct Tap final : host::OplSink {
    velda_song* song;
    host::OplSink* next;
    void opl_write(const host::OplEvent& e) override {
      if (song->callback) song->callback(song->user, host::sample_of(e.pit_time), e.reg, e.value);
      next->opl_write(e);
    }
    uint8_t opl_status() override { return next->opl_status(); }
  } tap;

  void restart() {
    if (is_log) {
      // A new chip clears the registers left by the previous play, which could otherwise sound on
      // at the start.
      log_chip = chip::Ym3812();
      next_write = 0;
      bus_free = 0;
      frame = 0;
      total = log.total_samples;
      return;
    }
    session = std::make_unique<host::Session>(image);
    renderer = std::make_unique<host::ChipRenderer>(*session);
    tap.song = this;
    tap.next = renderer.get();
    // Connected before start, so that writes made while starting also reach the callback and the
    // renderer.
    session->pc().set_sink(&tap);
    session->start();
    frame = 0;
    total = 0;
    // With loops at 0, or when no length was found, total stays 0 and the module plays without an
    // end.
    if (loops && length.found) {
      // A second session is ticked through the wanted loops without sound, and the time of its
      // next interrupt gives the end. The cost grows with the number of loops.
      host::Session dry(image);
      dry.start();
      uint64_t ticks = length.ticks_for_loops(loops);
      for (uint64_t t = 0; t < ticks; ++t) dry.tick();
      total = host::sample_of(dry.pc().next_irq());
    }
  }
};

namespace {
void fail(velda_error* error, velda_status status, const std::string& text) {
  if (!error) return;
  error->status = status;
  std::strncpy(error->text, text.c_str(), sizeof error->text - 1);
  // strncpy writes no terminator when the text fills its limit, so the last byte is set here and a
  // long reason is cut short.
  error->text[sizeof error->text - 1] = 0;
}
}  // namespace

velda_song* velda_open_memory(const void* data, size_t size, velda_error* error) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  auto song = std::make_unique<velda_song>();
  // Whatever is not recognised as a module is tried as a chip log, so unknown data is refused with
  // the log reader's reason.
  if (output::detect_format(bytes, size) != output::Format::Module) {
    try {
      song->log = output::read_chip_log(bytes, size);
    } catch (const std::exception& e) {
      fail(error, VELDA_ERR_FORMAT, e.what());
      return nullptr;
    }
    song->is_log = true;
    song->title = song->log.title;
    song->restart();
    return song.release();
  }
  song->image.assign(bytes, bytes + size);
  // A trial start on a separate session refuses a bad module before its length is searched for and
  // before the real session is built.
  host::Session probe(song->image);
  LoadResult r = probe.start();
  if (r != load_accepted) {
    fail(error, VELDA_ERR_FORMAT, module_reason_text(r));
    return nullptr;
  }
  song->length = host::find_song_length(song->image);
  song->title = host::module_title(song->image);
  song->restart();
  // Ownership passes to the caller, who gives it back through velda_close. On the failure paths
  // the unique_ptr frees the song.
  return song.release();
}

void velda_close(velda_song* song) { delete song; }

velda_status velda_set_output(velda_song* song, uint32_t rate, int channels, velda_sample_format format) {
  if (!song || rate != VELDA_RATE_NATIVE || (channels != 1 && channels != 2)) return VELDA_ERR_ARGUMENT;
  song->channels = channels;
  song->format = format;
  song->restart();
  return VELDA_OK;
}

// 0 lets a module play without end. A chip log is restarted too, but its total is the log's own
// length whatever the count.
velda_status velda_set_loops(velda_song* song, uint32_t loops) {
  song->loops = loops;
  song->restart();
  return VELDA_OK;
}

size_t velda_render(velda_song* song, void* buffer, size_t frames) {
  // With total 1000 and frame 900, a request for 256 frames gives 100, and the next one gives 0.
  // The caller must go by the returned count.
  if (song->total && song->frame + frames > song->total) frames = size_t(song->total - song->frame);
  std::vector<int16_t> mono(frames);
  if (song->is_log) {
    size_t done = 0;
    const auto& w = song->log.writes;
    while (done < frames) {
      uint64_t now = song->frame + done;
      // A write is due at its own sample or when the bus is free, whichever is later. Two writes
      // at sample 100 on a free bus reach the chip at 100 and 101.
      auto due = [&](size_t i) { return w[i].sample > song->bus_free ? w[i].sample : song->bus_free; };
      while (song->next_write < w.size() && due(song->next_write) <= now) {
        if (song->callback) song->callback(song->user, now, w[song->next_write].reg, w[song->next_write].value);
        song->log_chip.write(w[song->next_write].reg, w[song->next_write].value);
        song->bus_free = now + 1;
        ++song->next_write;
      }
      // Samples are generated up to the next due write or the end of the request. Writes due by
      // now were sent above, so the next lies later and each pass advances by at least one sample.
      uint64_t until = song->frame + frames;
      if (song->next_write < w.size() && due(song->next_write) < until) until = due(song->next_write);
      song->log_chip.generate(mono.data() + done, size_t(until - now));
      done += size_t(until - now);
    }
  } else {
    song->renderer->render(mono.data(), frames);
  }
  for (size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < song->channels; ++c) {
      size_t k = i * size_t(song->channels) + size_t(c);
      if (song->format == VELDA_FLOAT32)
        static_cast<float*>(buffer)[k] = float(mono[i]) / 32768.0f;
      else
        static_cast<int16_t*>(buffer)[k] = mono[i];
    }
  }
  song->frame += frames;
  return frames;
}

velda_status velda_get_info(const velda_song* song, velda_info* info) {
  std::memset(info, 0, sizeof *info);
  info->kind = song->is_log ? VELDA_KIND_VGM : VELDA_KIND_MODULE;
  // Points into the song's own string, so it must not be used after velda_close.
  info->title = song->title.c_str();
  info->description = "";
  info->total_frames = song->total;
  info->length_seconds = double(song->log.total_samples) / output::kChipRate;
  if (song->is_log) return VELDA_OK;
  info->order_count = song->session->player().order_count;
  info->tick_rate = song->length.tick_rate();
  info->has_loop = 1;
  info->total_frames = song->total;
  return VELDA_OK;
}

velda_status velda_get_position(const velda_song* song, velda_position* p) {
  std::memset(p, 0, sizeof *p);
  p->chip_samples = p->frame = song->frame;
  p->seconds = double(song->frame) / output::kChipRate;
  // A log has no orders or lines, so those fields keep the zeros set above and only the time is
  // filled in.
  if (song->is_log) return VELDA_OK;
  p->tick = song->session->pc().ticks();
  const Player& player = song->session->player();
  p->order = player.order_pos;
  p->line = player.line_no;
  p->chip_samples = p->frame = song->frame;
  p->seconds = double(song->frame) / output::kChipRate;
  return VELDA_OK;
}

velda_status velda_seek(velda_song*, double) { return VELDA_ERR_NOT_APPLICABLE; }

velda_status velda_set_volume(velda_song* song, int volume) {
  if (song->is_log) return VELDA_ERR_NOT_APPLICABLE;
  if (volume < 0 || volume > 64) return VELDA_ERR_ARGUMENT;
  // The volume belongs to the current session. A restart builds a new one, so it has to be set
  // again after the output or the loops change.
  song->session->set_volume(uint8_t(volume));
  return VELDA_OK;
}
int velda_get_volume(const velda_song* song) { return song->is_log ? 64 : song->session->user_volume(); }
velda_status velda_next_order(velda_song* song) {
  if (song->is_log) return VELDA_ERR_NOT_APPLICABLE;
  song->session->apply(host::Action::right);
  return VELDA_OK;
}
velda_status velda_previous_order(velda_song* song) {
  if (song->is_log) return VELDA_ERR_NOT_APPLICABLE;
  song->session->apply(host::Action::left);
  return VELDA_OK;
}

int velda_order_pattern(const velda_song*, uint32_t) { return -1; }
velda_status velda_get_line(const velda_song*, uint32_t, uint32_t, velda_cell*) { return VELDA_ERR_NOT_APPLICABLE; }
velda_status velda_enable_levels(velda_song*, int) { return VELDA_OK; }
// Reports silence and no rhythm mode with a success status, so a caller can draw its meters
// without a special case.
velda_status velda_get_levels(velda_song*, float levels[VELDA_LEVELS], int* rhythm) {
  for (int i = 0; i < VELDA_LEVELS; ++i) levels[i] = 0;
  *rhythm = 0;
  return VELDA_OK;
}
// The tap and the log player look the callback up at each write, so a change takes effect from the
// next one without a restart. Null stops the calls.
velda_status velda_set_write_callback(velda_song* song, velda_write_callback callback, void* user) {
  song->callback = callback;
  song->user = user;
  return VELDA_OK;
}

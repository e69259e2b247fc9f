// The page's face of libvelda: flat calls on plain numbers and pointers into
// the module's memory, which JavaScript reads without knowing C's struct
// layouts. Everything else is velda.h as it stands.
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/song.h"
#include "host/tags.h"
#include "output/chiplog.h"
#include "velda.h"

#define WEB_EXPORT extern "C" __attribute__((used, visibility("default")))

namespace {

// The reason the last open failed.
velda_error last_error{};

// The register writes of a song being saved as VGM, as they reach the chip.
struct WriteCapture {
  std::vector<velda::output::ChipWrite> writes;
};
std::map<velda_song*, WriteCapture> captures;

// A module's VGM title is velda-render's: its description's lines joined by
// " / ". Kept from the module's bytes when it is opened.
std::map<velda_song*, velda::host::Tags> module_tags;

void capture_write(void* user, uint64_t sample, uint8_t reg, uint8_t value) {
  static_cast<WriteCapture*>(user)->writes.push_back({sample, reg, value});
}

// A saved file handed over to JavaScript; freed by the next one.
std::vector<uint8_t> saved;

}  // namespace

WEB_EXPORT void* vw_alloc(size_t size) { return std::malloc(size ? size : 1); }
WEB_EXPORT void vw_free(void* p) { std::free(p); }

WEB_EXPORT velda_song* vw_open(const void* data, size_t size) {
  std::memset(&last_error, 0, sizeof last_error);
  velda_song* song = velda_open_memory(data, size, &last_error);
  velda_info info;
  if (song && velda_get_info(song, &info) == VELDA_OK && info.kind == VELDA_KIND_MODULE) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    module_tags[song] = velda::host::module_tags(std::vector<uint8_t>(bytes, bytes + size), "");
  }
  return song;
}
WEB_EXPORT const char* vw_error_text() { return last_error.text; }
WEB_EXPORT int vw_error_status() { return last_error.status; }

WEB_EXPORT void vw_close(velda_song* song) {
  captures.erase(song);
  module_tags.erase(song);
  velda_close(song);
}

// Output at the chip's own rate: one frame per chip sample.
WEB_EXPORT int vw_set_output(velda_song* song, int channels, int is_float) {
  return velda_set_output(song, VELDA_RATE_NATIVE, channels, is_float ? VELDA_FLOAT32 : VELDA_INT16);
}
WEB_EXPORT int vw_set_loops(velda_song* song, uint32_t loops) { return velda_set_loops(song, loops); }
WEB_EXPORT size_t vw_render(velda_song* song, void* buffer, size_t frames) {
  return velda_render(song, buffer, frames);
}

enum InfoField {
  info_kind, info_order_count, info_tick_rate, info_length_frames, info_loop_start_frames,
  info_total_frames, info_has_loop, info_length_seconds, info_fields
};
// The song's info as numbers, in InfoField order; returns the status.
WEB_EXPORT int vw_info(velda_song* song, double* out) {
  velda_info info;
  velda_status status = velda_get_info(song, &info);
  if (status != VELDA_OK) return status;
  out[info_kind] = info.kind;
  out[info_order_count] = info.order_count;
  out[info_tick_rate] = info.tick_rate;
  out[info_length_frames] = double(info.length_frames);
  out[info_loop_start_frames] = double(info.loop_start_frames);
  out[info_total_frames] = double(info.total_frames);
  out[info_has_loop] = info.has_loop;
  out[info_length_seconds] = info.length_seconds;
  return VELDA_OK;
}
WEB_EXPORT const char* vw_title(velda_song* song) {
  velda_info info;
  if (velda_get_info(song, &info) != VELDA_OK || !info.title) return "";
  return info.title;
}

enum PositionField { pos_order, pos_line, pos_tick, pos_chip_samples, pos_frame, pos_loop, pos_volume, pos_fields };
// Where the render has got to, in PositionField order; returns the status.
WEB_EXPORT int vw_position(velda_song* song, double* out) {
  velda_position p;
  velda_status status = velda_get_position(song, &p);
  if (status != VELDA_OK) return status;
  out[pos_order] = p.order;
  out[pos_line] = p.line;
  out[pos_tick] = double(p.tick);
  out[pos_chip_samples] = double(p.chip_samples);
  out[pos_frame] = double(p.frame);
  out[pos_loop] = p.loop;
  out[pos_volume] = velda_get_volume(song);
  return VELDA_OK;
}

WEB_EXPORT int vw_set_volume(velda_song* song, int volume) { return velda_set_volume(song, volume); }
WEB_EXPORT int vw_next_order(velda_song* song) { return velda_next_order(song); }
WEB_EXPORT int vw_previous_order(velda_song* song) { return velda_previous_order(song); }
WEB_EXPORT int vw_seek(velda_song* song, double seconds) { return velda_seek(song, seconds); }

WEB_EXPORT int vw_order_pattern(velda_song* song, uint32_t order) { return velda_order_pattern(song, order); }
// The nine cells of a line as 9 x 5 bytes: note, octave, instrument, effect, parameter.
WEB_EXPORT int vw_get_line(velda_song* song, uint32_t order, uint32_t line, uint8_t* out) {
  velda_cell cells[9];
  velda_status status = velda_get_line(song, order, line, cells);
  if (status != VELDA_OK) return status;
  for (int c = 0; c < 9; ++c) {
    out[c * 5 + 0] = cells[c].note;
    out[c * 5 + 1] = cells[c].octave;
    out[c * 5 + 2] = cells[c].instrument;
    out[c * 5 + 3] = cells[c].effect;
    out[c * 5 + 4] = cells[c].parameter;
  }
  return VELDA_OK;
}

WEB_EXPORT int vw_enable_levels(velda_song* song, int enable) { return velda_enable_levels(song, enable); }
// The meters' levels since the last call (VELDA_LEVELS floats); returns 1 in
// rhythm mode, 0 otherwise, or -1 when there are none.
WEB_EXPORT int vw_get_levels(velda_song* song, float* out) {
  int rhythm = 0;
  if (velda_get_levels(song, out, &rhythm) != VELDA_OK) return -1;
  return rhythm;
}

// Saving as VGM: the register writes are gathered while the song renders,
// then encoded whole.
WEB_EXPORT int vw_capture_writes(velda_song* song) {
  WriteCapture& capture = captures[song];
  capture.writes.clear();
  return velda_set_write_callback(song, capture_write, &capture);
}
// Encodes what was gathered; returns the size and sets *out, or 0 with the
// reason in vw_error_text.
WEB_EXPORT size_t vw_encode_vgm(velda_song* song, uint8_t** out) {
  std::memset(&last_error, 0, sizeof last_error);
  auto found = captures.find(song);
  velda_info info;
  velda_position position;
  if (found == captures.end() || velda_get_info(song, &info) != VELDA_OK ||
      velda_get_position(song, &position) != VELDA_OK) {
    last_error.status = VELDA_ERR_ARGUMENT;
    std::strcpy(last_error.text, "no register writes were gathered for this song");
    return 0;
  }
  velda_set_write_callback(song, nullptr, nullptr);
  velda::output::ChipLog log;
  log.writes = std::move(found->second.writes);
  captures.erase(found);
  log.total_samples = position.chip_samples;
  if (!log.writes.empty() && log.writes.back().sample > log.total_samples) log.total_samples = log.writes.back().sample;
  log.has_loop = info.has_loop && info.loop_start_frames < log.total_samples;
  log.loop_sample = info.loop_start_frames;
  // A module's file carries velda-render's GD3 tag.
  auto tags = module_tags.find(song);
  if (tags != module_tags.end())
    velda::host::set_vgm_tags(log, tags->second);
  else
    log.title = info.title ? info.title : "";
  try {
    saved = velda::output::encode_vgm(log);
  } catch (const std::exception& e) {
    last_error.status = VELDA_ERR_FORMAT;
    std::strncpy(last_error.text, e.what(), sizeof last_error.text - 1);
    return 0;
  }
  *out = saved.data();
  return saved.size();
}

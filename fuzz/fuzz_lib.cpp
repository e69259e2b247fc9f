// libvelda's C API on hostile bytes: a song opened from memory, everything
// it holds asked for (every pattern line of every order position), a few
// thousand frames rendered at the chip's rate and resampled, a seek, the
// actions.
//
// Checks, besides the sanitizers: a refusal has a status and a reason; the
// strings are ended; cells hold what their fields can; a render gives no
// more frames than asked and the position counts them; a seek lands where
// it was asked to (or at the end). A song played in calls of a few hundred
// frames (which a module's source serves from the chip rendered ahead,
// stepping back for each action) gives the same frames, positions, levels
// and register writes as the same song played in calls of 4096 with the
// same actions at the same frames.
#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "velda.h"

namespace {

constexpr size_t kFrames = 4000;

void render_some(velda_song* song, size_t frames, size_t bytes_per_frame) {
  std::vector<unsigned char> buffer(4096 * bytes_per_frame);
  velda_position before, after;
  FUZZ_CHECK(velda_get_position(song, &before) == VELDA_OK);
  size_t done = 0;
  while (done < frames) {
    size_t n = velda_render(song, buffer.data(), 4096);
    FUZZ_CHECK(n <= 4096);
    done += n;
    if (n < 4096) break;
  }
  FUZZ_CHECK(velda_get_position(song, &after) == VELDA_OK);
  FUZZ_CHECK(after.frame == before.frame + done);
}

struct Played {
  std::vector<int16_t> frames;
  std::vector<std::tuple<uint64_t, uint8_t, uint8_t>> writes;
  std::vector<uint64_t> positions;  // frame, order, line, tick before and after every action
  std::vector<float> levels;
};

void on_write(void* user, uint64_t sample, uint8_t reg, uint8_t value) {
  static_cast<Played*>(user)->writes.emplace_back(sample, reg, value);
}

void note_position(velda_song* song, Played& out) {
  velda_position p;
  FUZZ_CHECK(velda_get_position(song, &p) == VELDA_OK);
  out.positions.insert(out.positions.end(), {p.frame, p.order, p.line, p.tick});
}

// Six stretches of 300 to 4300 frames at the chip's rate (their lengths
// from the input), in calls of `call` frames (0: calls of 1 to 700 frames),
// an action after each.
Played play(const uint8_t* data, size_t size, size_t call) {
  Played out;
  velda_song* song = velda_open_memory(data, size, nullptr);
  FUZZ_CHECK(song != nullptr);
  FUZZ_CHECK(velda_set_output(song, VELDA_RATE_NATIVE, 1, VELDA_INT16) == VELDA_OK);
  FUZZ_CHECK(velda_set_write_callback(song, on_write, &out) == VELDA_OK);
  FUZZ_CHECK(velda_enable_levels(song, 1) == VELDA_OK);
  uint32_t lengths = static_cast<uint32_t>(size) * 2654435761u, calls = lengths ^ 0x9e3779b9u;
  size_t done = 0;
  for (int stretch = 0; stretch < 6; ++stretch) {
    lengths = lengths * 1103515245u + 12345u;
    const size_t end = done + 300 + (lengths >> 8) % 4000;
    out.frames.resize(end);
    while (done < end) {
      calls = calls * 1103515245u + 12345u;
      size_t n = std::min(end - done, call ? call : 1 + (calls >> 16) % 700);
      size_t got = velda_render(song, out.frames.data() + done, n);
      done += got;
      if (got < n) break;
    }
    float levels[VELDA_LEVELS];
    FUZZ_CHECK(velda_get_levels(song, levels, nullptr) == VELDA_OK);
    out.levels.insert(out.levels.end(), levels, levels + VELDA_LEVELS);
    note_position(song, out);
    velda_status status = VELDA_OK;
    switch (stretch % 3) {
      case 0: status = velda_set_volume(song, 20 + stretch * 7); break;
      case 1: status = velda_next_order(song); break;
      case 2: status = velda_previous_order(song); break;
    }
    FUZZ_CHECK(status == VELDA_OK);
    note_position(song, out);
  }
  out.frames.resize(done);
  velda_close(song);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velda_error error;
  velda_song* song = velda_open_memory(data, size, &error);
  if (!song) {
    FUZZ_CHECK(error.status == VELDA_ERR_FORMAT);
    FUZZ_CHECK(std::strlen(error.text) > 0 && std::strlen(error.text) < sizeof error.text);
    return 0;
  }
  velda_info info;
  FUZZ_CHECK(velda_get_info(song, &info) == VELDA_OK);
  FUZZ_CHECK(std::strlen(info.title) <= std::strlen(info.description) || info.kind != VELDA_KIND_MODULE);
  FUZZ_CHECK(info.loop_start_frames <= info.length_frames);

  if (info.kind == VELDA_KIND_MODULE) {
    FUZZ_CHECK(info.order_count >= 1 && info.order_count <= 255);
    for (uint32_t order = 0; order <= info.order_count; ++order) {
      int pattern = velda_order_pattern(song, order);
      if (order == info.order_count) {
        FUZZ_CHECK(pattern == -1);
        break;
      }
      FUZZ_CHECK(pattern >= 0 && pattern <= 127);
      for (uint32_t line = 0; line < 64; ++line) {
        velda_cell cells[9];
        FUZZ_CHECK(velda_get_line(song, order, line, cells) == VELDA_OK);
        for (const velda_cell& c : cells) {
          FUZZ_CHECK(c.note <= 15 && c.octave <= 7 && c.instrument <= 31 && c.effect <= 15);
          FUZZ_CHECK(c.effect != 0 || c.parameter == 0);
        }
      }
    }
  } else {
    FUZZ_CHECK(velda_next_order(song) == VELDA_ERR_NOT_APPLICABLE);
  }

  FUZZ_CHECK(velda_set_output(song, VELDA_RATE_NATIVE, 1, VELDA_INT16) == VELDA_OK);
  FUZZ_CHECK(velda_enable_levels(song, 1) == VELDA_OK);
  render_some(song, kFrames, 2);
  if (info.kind == VELDA_KIND_MODULE) {
    FUZZ_CHECK(velda_set_volume(song, 40) == VELDA_OK);
    FUZZ_CHECK(velda_next_order(song) == VELDA_OK);
    render_some(song, kFrames / 4, 2);
    FUZZ_CHECK(velda_previous_order(song) == VELDA_OK);
    render_some(song, kFrames / 4, 2);
  }
  float levels[VELDA_LEVELS];
  FUZZ_CHECK(velda_get_levels(song, levels, nullptr) == VELDA_OK);
  for (float l : levels) FUZZ_CHECK(l >= 0 && l <= 1);

  FUZZ_CHECK(velda_set_output(song, 22050, 2, VELDA_FLOAT32) == VELDA_OK);
  FUZZ_CHECK(velda_set_fade(song, 0.5) == VELDA_OK);
  render_some(song, kFrames / 4, 8);
  FUZZ_CHECK(velda_seek(song, 0.1) == VELDA_OK);
  velda_position position;
  FUZZ_CHECK(velda_get_position(song, &position) == VELDA_OK);
  FUZZ_CHECK(velda_get_info(song, &info) == VELDA_OK);
  uint64_t want = 2205;  // 0.1 s at 22050 Hz
  FUZZ_CHECK(position.frame == want || (info.total_frames != 0 && position.frame == info.total_frames &&
                                        info.total_frames < want));
  velda_close(song);

  if (info.kind == VELDA_KIND_MODULE) {
    const Played whole = play(data, size, 4096), short_calls = play(data, size, 0);
    FUZZ_CHECK(short_calls.frames == whole.frames);
    FUZZ_CHECK(short_calls.writes == whole.writes);
    FUZZ_CHECK(short_calls.positions == whole.positions);
    FUZZ_CHECK(short_calls.levels == whole.levels);
  }
  return 0;
}

// libvelda's C API on hostile bytes: a song opened from memory, everything
// it holds asked for (every pattern line of every order position), a few
// thousand frames rendered at the chip's rate and resampled, a seek, the
// actions.
//
// Checks, besides the sanitizers: a refusal has a status and a reason; the
// strings are ended; cells hold what their fields can; a render gives no
// more frames than asked and the position counts them; a seek lands where
// it was asked to (or at the end).
#include <cstring>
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
  return 0;
}

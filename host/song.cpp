/*
 * Reads a module's embedded text straight from the image bytes, and finds its loop by playing it
 * on a private session with no sink. The text functions share one layout test and differ in how
 * they treat line breaks and control bytes.
 */
#include "host/song.h"

#include <unordered_map>

namespace velda::host {

std::string module_description(const std::vector<uint8_t>& image) {
  std::string text;
  // Byte 17 must exist before its top bit is tested, hence the minimum of 18.
  if (image.size() < 18 || !(image[17] & 0x80)) return text;
  size_t end = image.size() < 0x10000 ? image.size() : 0x10000;
  for (size_t i = 18; i < end && image[i] != 0; ++i) {
    uint8_t c = image[i];
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      text += static_cast<char>(c);
    } else {
      static const char digits[] = "0123456789abcdef";
      text += "\\x";
      text += digits[c >> 4];
      text += digits[c & 15];
    }
  }
  return text;
}

std::string module_title(const std::vector<uint8_t>& image) {
  std::string title;
  if (image.size() < 18 || !(image[17] & 0x80)) return title;
  size_t end = image.size() < 0x10000 ? image.size() : 0x10000;
  bool line_break = false;
  for (size_t i = 18; i < end && image[i] != 0; ++i) {
    uint8_t c = image[i];
    if (c == '\r' || c == '\n') {
      line_break = true;
      continue;
    }
    if (c < 0x20) continue;
    // The separator waits for the next visible byte, so CR LF CR LF gives a single " / " and
    // trailing breaks give none.
    if (line_break && !title.empty()) title += " / ";
    line_break = false;
    if (c < 0x7F) {
      title += static_cast<char>(c);
    } else {
      static const char digits[] = "0123456789abcdef";
      title += "\\x";
      title += digits[c >> 4];
      title += digits[c & 15];
    }
  }
  return title;
}

SongLength find_song_length(const std::vector<uint8_t>& image, uint32_t max_line_ticks) {
  SongLength length;
  Session session(image);
  if (session.start() != load_accepted) return length;
  const Player& p = session.player();
  // Read after start has programmed the PIT and before the first tick moves next_irq on.
  length.divisor = session.pc().pit_divisor();
  length.first_tick_time = session.pc().next_irq();
  std::unordered_map<uint64_t, uint32_t> seen;
  uint32_t line_ticks = 0;
  for (uint32_t tick = 1; line_ticks <= max_line_ticks; ++tick) {
    // A countdown of zero before the tick means that this tick plays a line.
    if (p.tick_countdown == 0) {
      // Each field has its own bits, so equal keys mean equal states: line_ptr 0x1234 with speed 6
      // fills the low half as 0x12340006.
      uint64_t state = uint64_t(p.order_pos) << 40 | uint64_t(p.line_no) << 32 |
                       uint64_t(p.line_ptr) << 16 | uint64_t(p.speed);
      auto [it, fresh] = seen.emplace(state, tick);
      if (!fresh) {
        length.found = true;
        length.loop_start_tick = it->second;
        length.repeat_tick = tick;
        length.loop_order_pos = p.order_pos;
        length.loop_line = p.line_no;
        return length;
      }
      ++line_ticks;
    }
    session.tick();
  }
  return length;
}

}  // namespace velda::host

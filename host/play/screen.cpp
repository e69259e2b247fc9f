/*
 * Turns drawn text into terminal bytes. Drawing calls on a Canvas decode UTF-8 into cells and clip
 * at its edges; Screen::show then compares the cells row by row with its copy of the frame shown
 * before, and returns the cursor moves, styles and characters for rows that differ. The caller
 * must write out each returned string, in order, since the copy is updated as if the terminal had
 * received it.
 */
#include "host/play/screen.h"

#include <langinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velda::play {

// TERM is tested first, so a dumb terminal gets no escape styles even when NO_COLOR is set.
Marking marking_from_environment() {
  const char* term = std::getenv("TERM");
  if (!term || !*term || std::strcmp(term, "dumb") == 0) return Marking::none;
  const char* no_colour = std::getenv("NO_COLOR");
  if (no_colour && *no_colour) return Marking::attributes;
  return Marking::colour;
}

// nl_langinfo answers for the locale in force, so setlocale must have run before; a C program
// starts in the "C" locale.
bool utf8_from_environment() {
  const char* set = nl_langinfo(CODESET);
  return set && (std::strcmp(set, "UTF-8") == 0 || std::strcmp(set, "utf8") == 0);
}

// The lead byte carries the top bits and each following byte six more: U+2588 becomes E2 96 88.
void append_utf8(std::string& out, char32_t ch) {
  if (ch < 0x80) {
    out += static_cast<char>(ch);
  } else if (ch < 0x800) {
    out += static_cast<char>(0xC0 | (ch >> 6));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else if (ch < 0x10000) {
    out += static_cast<char>(0xE0 | (ch >> 12));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (ch >> 18));
    out += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  }
}

// Sizes below 1 become 1, so there is at least one cell. cells_ is declared last and so is sized
// from the corrected members.
Canvas::Canvas(int columns, int rows)
    : columns_(columns < 1 ? 1 : columns), rows_(rows < 1 ? 1 : rows),
      cells_(static_cast<size_t>(columns_) * rows_) {}

void Canvas::clear() { std::fill(cells_.begin(), cells_.end(), Cell{}); }

void Canvas::put(int x, int y, char32_t ch, Style style) {
  if (x < 0 || y < 0 || x >= columns_ || y >= rows_) return;
  // Control characters never reach the terminal.
  if (ch < 0x20 || (ch >= 0x7F && ch < 0xA0)) ch = U'?';
  cells_[static_cast<size_t>(y) * columns_ + x] = Cell{ch, style};
}

int Canvas::put(int x, int y, const std::string& text, Style style) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    char32_t ch;
    int extra;
    if (b < 0x80) { ch = b; extra = 0; }
    else if ((b & 0xE0) == 0xC0) { ch = b & 0x1F; extra = 1; }
    else if ((b & 0xF0) == 0xE0) { ch = b & 0x0F; extra = 2; }
    else if ((b & 0xF8) == 0xF0) { ch = b & 0x07; extra = 3; }
    else { ch = U'?'; extra = 0; }
    ++i;
    // A missing or wrong continuation byte ends the character as '?' and is not consumed, so it is
    // read next as a start of its own: C3 followed by 'A' gives "?A".
    for (int k = 0; k < extra; ++k, ++i) {
      if (i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) { ch = U'?'; break; }
      ch = (ch << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    }
    put(x, y, ch, style);
    ++x;
  }
  return x;
}

void Canvas::paint(int x, int y, int n, Style style) {
  if (y < 0 || y >= rows_) return;
  // Clipping on the left keeps the right end where it was: x = -2 with n = 5 restyles columns 0 to
  // 2.
  for (int i = x < 0 ? 0 : x; i < x + n && i < columns_; ++i) cells_[static_cast<size_t>(y) * columns_ + i].style = style;
}

// at() checks no bounds, so y must be a row of the canvas.
std::string Canvas::row_text(int y) const {
  std::string s;
  for (int x = 0; x < columns_; ++x) append_utf8(s, at(x, y).ch);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

const char* Screen::enter() { return "\x1b[?1049h\x1b[?25l\x1b[H\x1b[2J"; }
const char* Screen::leave() { return "\x1b[0m\x1b[?25h\x1b[?1049l"; }

// Each sequence starts with 0, a reset, so a style replaces the one before it entirely and show()
// need not undo anything.
const char* Screen::sgr(Style style) const {
  if (marking_ == Marking::none) return "";
  if (marking_ == Marking::attributes) {
    switch (style) {
      case Style::strong: case Style::paused: case Style::key: return "\x1b[0;1m";
      case Style::current: case Style::current_note: case Style::current_instrument:
      case Style::current_effect: return "\x1b[0;7m";
      default: return "\x1b[0m";
    }
  }
  switch (style) {
    case Style::plain: return "\x1b[0m";
    case Style::dim: return "\x1b[0;90m";
    case Style::strong: return "\x1b[0;1;97m";
    case Style::note: return "\x1b[0;97m";
    case Style::instrument: return "\x1b[0;36m";
    case Style::effect: return "\x1b[0;35m";
    case Style::current: return "\x1b[0;97;44m";
    case Style::current_note: return "\x1b[0;1;97;44m";
    case Style::current_instrument: return "\x1b[0;1;96;44m";
    case Style::current_effect: return "\x1b[0;1;95;44m";
    case Style::meter_low: return "\x1b[0;32m";
    case Style::meter_mid: return "\x1b[0;33m";
    case Style::meter_high: return "\x1b[0;31m";
    case Style::paused: return "\x1b[0;1;93m";
    case Style::key: return "\x1b[0;1;96m";
  }
  return "\x1b[0m";
}

std::string Screen::show(const Canvas& next) {
  std::string out;
  // An empty shown_ means no frame yet or invalidate(); a canvas has at least one cell, so it is
  // never empty after a show.
  bool all = next.columns() != columns_ || next.rows() != rows_ || shown_.empty();
  if (all) {
    out += sgr(Style::plain);
    out += "\x1b[H\x1b[2J";
    columns_ = next.columns();
    rows_ = next.rows();
    shown_.assign(static_cast<size_t>(columns_) * rows_, Cell{});
  }
  bool styled = false;
  Style last = Style::plain;
  for (int y = 0; y < rows_; ++y) {
    const Cell* row = next.row(y);
    Cell* was = shown_.data() + static_cast<size_t>(y) * columns_;
    if (!all && std::equal(row, row + columns_, was)) continue;
    char move[24];
    std::snprintf(move, sizeof move, "\x1b[%d;1H", y + 1);
    out += move;
    for (int x = 0; x < columns_; ++x) {
      const Cell& c = row[x];
      // The terminal keeps its style across cursor moves, so `last` carries over from row to row
      // and a run of equal cells costs one sequence.
      if (!styled || c.style != last) {
        out += sgr(c.style);
        styled = true;
        last = c.style;
      }
      append_utf8(out, c.ch);
    }
    std::copy(row, row + columns_, was);
  }
  // Left plain, so that whatever is written next does not take on the last cell's style.
  if (styled) out += sgr(Style::plain);
  return out;
}

}  // namespace velda::play

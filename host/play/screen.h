// A full-screen text canvas and the terminal output that shows it.
//
// A frame is drawn into a Canvas (one cell per column: a character and a
// style); Screen::show writes what differs from the frame shown before, row
// by row, with cursor positioning and SGR attributes. Rows are always
// written whole and to their last column, so no erase sequence is needed
// (an erase at a full row's end clears its last character on some
// terminals).
//
// Three ways of marking: colours (the default), attributes without colours
// (bold, reverse; with NO_COLOR set) and none at all (TERM=dumb). Text
// that matters never rests on the marking alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velda::play {

enum class Style : uint8_t {
  plain,
  dim,        // labels, empty pattern cells
  strong,     // the file, the title
  note,
  instrument,
  effect,
  current,    // the line or order position being heard
  current_note,
  current_instrument,
  current_effect,
  meter_low,
  meter_mid,
  meter_high,
  paused,
  key,        // key names in the help
};

enum class Marking { colour, attributes, none };

// The marking NO_COLOR and TERM ask for (NO_COLOR set and not empty, or TERM
// "dumb" or unset).
Marking marking_from_environment();
// Whether the locale's character set is UTF-8 (block characters for the
// meters and arrows), else plain ASCII.
bool utf8_from_environment();

struct Cell {
  char32_t ch = U' ';
  Style style = Style::plain;
  bool operator==(const Cell& o) const { return ch == o.ch && style == o.style; }
  bool operator!=(const Cell& o) const { return !(*this == o); }
};

class Canvas {
 public:
  Canvas(int columns, int rows);
  int columns() const { return columns_; }
  int rows() const { return rows_; }

  // Writes UTF-8 `text` at (x, y), one column per character, cut at the
  // right edge; returns the column after it.
  int put(int x, int y, const std::string& text, Style style = Style::plain);
  void put(int x, int y, char32_t ch, Style style = Style::plain);
  // Restyles `n` cells from (x, y), their characters kept.
  void paint(int x, int y, int n, Style style);
  const Cell& at(int x, int y) const { return cells_[static_cast<size_t>(y) * columns_ + x]; }

  // Blanks every cell, the size kept (a canvas drawn again and again).
  void clear();
  // Row y's cells, columns() of them.
  const Cell* row(int y) const { return cells_.data() + static_cast<size_t>(y) * columns_; }

  // The text of row y, trailing blanks dropped (tests).
  std::string row_text(int y) const;

 private:
  int columns_;
  int rows_;
  std::vector<Cell> cells_;
};

class Screen {
 public:
  explicit Screen(Marking marking) : marking_(marking) {}
  // The bytes that turn the frame shown before into `next`; everything when
  // the size changed or after invalidate().
  std::string show(const Canvas& next);
  void invalidate() { shown_.clear(); }

  // Entering and leaving the full screen: the alternate screen, the cursor
  // hidden, and back.
  static const char* enter();
  static const char* leave();

 private:
  const char* sgr(Style style) const;

  Marking marking_;
  int columns_ = 0;
  int rows_ = 0;
  std::vector<Cell> shown_;
};

void append_utf8(std::string& out, char32_t ch);

}  // namespace velda::play

/*
 * Turns the song's facts and the playback state into characters and styles on a canvas. draw()
 * derives the column layout from the canvas width, then hands out rows from the top and the bottom
 * inwards; the pattern, the log's facts or the help gets what remains. Canvas::put returns the
 * column after its text, so a field can start where the last one ended. Silent meters and lines
 * outside the pattern are not written at all, so the canvas has to arrive blank.
 */
#include "host/play/view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velda::play {

namespace {

// Serves both as level_db's silence threshold and as the zero point of the bars. The two must
// agree, or draw_meter's fraction could drop below 0.
constexpr double kFloorDb = -48.0;

const char* kind_name(velda_kind kind) {
  switch (kind) {
    case VELDA_KIND_MODULE: return "module";
    case VELDA_KIND_VGM: return "VGM";
    case VELDA_KIND_VGZ: return "VGZ";
    case VELDA_KIND_DRO: return "DRO";
    case VELDA_KIND_NATIVE_LOG: return "chip log";
  }
  return "song";
}

std::string fixed(const char* format, double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

std::string two_digits(unsigned n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u", n);
  return buf;
}

// Takes a column's right edge, not the level, so a column keeps its colour while the bar moves. In
// a bar of 8, five columns are low, two mid and the last high.
Style meter_style(double fraction) {
  if (fraction > 0.875) return Style::meter_high;  // above -6 dB
  if (fraction > 0.625) return Style::meter_mid;   // above -18 dB
  return Style::meter_low;
}

// A horizontal bar of `width` columns for a level; eighths of a column with
// UTF-8, whole columns of '#' without.
void draw_meter(Canvas& c, int x, int y, int width, float level, bool utf8) {
  if (width <= 0) return;
  double db = level_db(level);
  if (!std::isfinite(db)) return;
  double fraction = (db - kFloorDb) / -kFloorDb;
  // A level of 0.4 is -7.96 dB, a fraction of 0.834; over 8 columns that makes 53 eighths: six
  // full columns and 5/8 of the seventh.
  int eighths = static_cast<int>(std::lround(fraction * width * 8));
  if (eighths < 1) eighths = 1;  // heard at all: at least a sliver
  static const char32_t kPartial[] = {U' ', U'▏', U'▎', U'▍', U'▌', U'▋', U'▊', U'▉'};
  for (int i = 0; i < width; ++i) {
    int filled = std::clamp(eighths - i * 8, 0, 8);
    if (filled == 0) break;
    Style s = meter_style(static_cast<double>(i + 1) / width);
    // Without UTF-8 a column shows '#' from half full on and '-' below that, so the sliver stays
    // visible.
    if (utf8) c.put(x + i, y, filled == 8 ? U'█' : kPartial[filled], s);
    else c.put(x + i, y, filled >= 4 ? U'#' : U'-', s);
  }
}

struct Columns {
  int prefix;    // the line numbers' column, 0 when there is no room
  int width;     // of each channel's column, gap included
  bool spaced;   // the cells' spaced form
  int channels;  // shown: all nine from 80 columns, the first that fit below
};

// The gap after the last channel may fall off the screen, hence the + 1 in the divisions. 80
// columns give 81 / 9 = 9 for a channel and no line numbers; 60 fit 61 / 9 = 6 channels. Line
// numbers start at 83 columns. From 101 on, 99 / 9 = 11 holds a spaced cell of 10 and its gap.
Columns columns_for(int total) {
  Columns k{0, 9, false, 9};
  if (total >= 9 * 9 - 1 + 3) k.prefix = 3;
  k.width = std::min(17, std::max(9, (total - k.prefix + 1) / 9));
  k.spaced = k.width >= 11;
  k.channels = std::clamp((total - k.prefix + 1) / k.width, 1, 9);
  return k;
}

void draw_header(Canvas& c, const ViewState& s) {
  const SongFacts& song = *s.song;
  int x = c.put(0, 0, "velda-play", Style::strong);
  x = c.put(x + 2, 0, std::to_string(song.index + 1) + "/" + std::to_string(song.count), Style::dim);
  c.put(x + 2, 0, song.file, Style::strong);
  std::string mark = s.paused ? (s.utf8 ? "❚❚ PAUSED" : "|| PAUSED") : (s.utf8 ? "▶ playing" : "> playing");
  // Each of the four marks is 9 columns wide; the UTF-8 ones have more bytes than that, so size()
  // would not do.
  int w = static_cast<int>(s.utf8 ? 9 : 9);
  int mx = c.columns() - w;
  // The mark is left out unless a blank column stays before it: after "2/3" the name song.vdm
  // fills up to column 24, so the canvas needs 35 columns.
  if (mx > x + 2 + static_cast<int>(song.file.size())) {
    for (int i = mx - 1; i < c.columns(); ++i) c.put(i, 0, U' ');
    c.put(mx, 0, mark, s.paused ? Style::paused : Style::dim);
  }

  if (song.title.empty()) c.put(0, 1, "(no title)", Style::dim);
  else c.put(0, 1, song.title, Style::strong);

  const velda_position& p = s.heard.at.position;
  double total = s.total_frames ? static_cast<double>(s.total_frames) / s.rate : 0;
  x = c.put(0, 2, clock_text(p.seconds), Style::strong);
  x = c.put(x, 2, " / ", Style::dim);
  x = c.put(x, 2, s.total_frames ? clock_text(total) : (s.utf8 ? "∞" : "endless"));
  x = c.put(x + 3, 2, "loop ", Style::dim);
  std::string loop = std::to_string(p.loop + 1) + "/";
  loop += s.endless ? (s.utf8 ? "∞" : "endless") : std::to_string(s.loops);
  if (!song.info.has_loop) loop = "none";
  x = c.put(x, 2, loop);
  if (p.fading) x = c.put(x + 1, 2, "fading", Style::paused);
  x = c.put(x + 3, 2, "vol ", Style::dim);
  x = c.put(x, 2, std::to_string(s.volume));
  if (song.module) {
    x = c.put(x + 3, 2, "order ", Style::dim);
    // With no orders, order_count - 1 would wrap round to the largest uint32_t.
    uint32_t last = song.info.order_count ? song.info.order_count - 1 : 0;
    x = c.put(x, 2, two_digits(p.order) + "/" + two_digits(last));
    x = c.put(x + 3, 2, "line ", Style::dim);
    x = c.put(x, 2, two_digits(p.line));
  }
}

// The order list: the pattern each position plays, the heard one marked.
void draw_orders(Canvas& c, int y, const ViewState& s) {
  const SongFacts& song = *s.song;
  int x = c.put(0, y, "orders", Style::dim);
  x += 1;
  int n = static_cast<int>(song.order_patterns.size());
  // An entry has three columns: a blank or bracket, then the number. One more is held back for the
  // last ']' or the marker. On 80 columns x is 7, which gives 72 / 3 = 24 entries.
  int fit = std::max(1, (c.columns() - x - 1) / 3);
  int current = static_cast<int>(s.heard.at.position.order);
  int first = 0;
  // A longer list scrolls with the heard entry a third of the way in, stopping at both ends: with
  // 100 orders and 24 shown, order 30 starts the window at 22. n > fit keeps clamp's bounds in
  // order.
  if (n > fit) first = std::clamp(current - fit / 3, 0, n - fit);
  if (first > 0) c.put(x - 1, y, s.utf8 ? U'…' : U'<', Style::dim);
  for (int i = first; i < n && i < first + fit; ++i) {
    int px = x + (i - first) * 3;
    int pattern = song.order_patterns[static_cast<size_t>(i)];
    std::string text = pattern < 0 ? "--" : two_digits(static_cast<unsigned>(pattern));
    if (i == current) {
      c.put(px, y, U'[', Style::current);
      c.put(px + 1, y, text, Style::current);
      c.put(px + 3, y, U']', Style::current);
    } else {
      c.put(px + 1, y, text);
    }
  }
  if (first + fit < n) c.put(x + fit * 3, y, s.utf8 ? U'…' : U'>', Style::dim);
}

void draw_channel_header(Canvas& c, int y, const Columns& k, bool rhythm) {
  static const char* kRhythmNames[9] = {"", "", "", "", "", "", "BD", "HH SD", "TT CY"};
  if (k.prefix) c.put(0, y, "ln", Style::dim);
  for (int ch = 0; ch < k.channels; ++ch) {
    int x = k.prefix + ch * k.width;
    std::string label = "ch" + std::to_string(ch + 1);
    if (rhythm && kRhythmNames[ch][0]) label += std::string(" ") + kRhythmNames[ch];
    // Cut to keep the gap: "ch8 HH SD" becomes "ch8 HH S" in a column of 9.
    c.put(x, y, label.substr(0, static_cast<size_t>(std::max(1, k.width - 1))), Style::dim);
  }
}

// A cell's notation, one character a column: the note (3), the instrument
// (2), the effect (3), with one blank between them when spaced. Returns the
// count. What cell_text spells, made without a string: the pattern's cells
// are drawn at every refresh.
constexpr size_t kCellGlyphs = 12;
// put does not check the bound. The longest result is a spaced cell with a three-digit instrument:
// 3 + 1 + 3 + 1 + 3 = 11.
size_t cell_glyphs(const velda_cell& cell, bool spaced, bool utf8, char32_t (&out)[kCellGlyphs]) {
  static const char kNames[13][3] = {"", "C#", "D-", "D#", "E-", "F-", "F#", "G-", "G#", "A-", "A#", "B-", "C-"};
  static const char kHex[] = "0123456789ABCDEF";
  const char32_t none = utf8 ? U'\u00B7' : U'.';
  size_t n = 0;
  auto put = [&](char32_t ch) { out[n++] = ch; };
  const char octave = static_cast<char>('0' + (cell.octave & 7));
  if (cell.note == 0) {
    put(none), put(none), put(none);
  } else if (cell.note == 15) {
    put('='), put('='), put('=');
  } else if (cell.note < 12) {
    put(kNames[cell.note][0]), put(kNames[cell.note][1]), put(octave);
  } else if (cell.note == 12) {
    // The chip's octave runs from C# up to the next C: note 12 is the C
    // above the octave's B, written as that C's octave.
    put(kNames[12][0]), put(kNames[12][1]), put(static_cast<char>(octave + 1));
  } else {
    // Notes 13, 14 and anything above 15 have no name; the mask keeps the index inside kHex.
    put('?'), put(kHex[cell.note & 15]), put(octave);
  }
  if (spaced) put(' ');
  if (cell.instrument == 0) {
    put(none), put(none);
  } else {
    if (cell.instrument >= 100) put(static_cast<char>('0' + cell.instrument / 100));
    put(static_cast<char>('0' + cell.instrument / 10 % 10)), put(static_cast<char>('0' + cell.instrument % 10));
  }
  if (spaced) put(' ');
  // Effect 0 with a parameter is still spelled out: 0 and 37h give 037.
  if (cell.effect == 0 && cell.parameter == 0) {
    put(none), put(none), put(none);
  } else {
    put(kHex[cell.effect & 15]), put(kHex[cell.parameter >> 4]), put(kHex[cell.parameter & 15]);
  }
  return n;
}

void draw_cell(Canvas& c, int x, int y, const velda_cell& cell, bool spaced, bool current, bool utf8) {
  char32_t wide[kCellGlyphs];
  const size_t count = cell_glyphs(cell, spaced, utf8, wide);
  // Fields: note (3), instrument (2), effect (3), with one blank between
  // them when spaced.
  int gap = spaced ? 1 : 0;
  bool empty_note = cell.note == 0;
  Style note = current ? Style::current_note : (empty_note ? Style::dim : Style::note);
  Style inst = current ? Style::current_instrument : (cell.instrument ? Style::instrument : Style::dim);
  Style eff = current ? Style::current_effect : (cell.effect || cell.parameter ? Style::effect : Style::dim);
  for (size_t i = 0; i < count; ++i) {
    int pos = static_cast<int>(i);
    // Packed, the instrument is at 3 and 4 and the effect from 5; spaced, they move to 4 and 5 and
    // from 7, with the blanks at 3 and 6 styled below.
    Style st = pos < 3 ? note : pos < 3 + gap + 2 ? inst : eff;
    if (spaced && (pos == 3 || pos == 6)) st = current ? Style::current : Style::plain;
    c.put(x + pos, y, wide[i], st);
  }
}

void draw_pattern(Canvas& c, int top, int height, const Columns& k, const ViewState& s) {
  const SongFacts& song = *s.song;
  const velda_position& p = s.heard.at.position;
  // An order past the end of the list counts as having no pattern. When the lookup finds nothing,
  // the cells stay zero and show as dots.
  int pattern = p.order < song.order_patterns.size() ? song.order_patterns[p.order] : -1;
  auto it = song.patterns.find(pattern);
  int middle = height / 2;
  for (int row = 0; row < height; ++row) {
    int line = static_cast<int>(p.line) - middle + row;
    int y = top + row;
    bool current = row == middle;
    // Painted before the cells, which then bring their own styles; the gaps and the columns past
    // the last channel keep this one.
    if (current) c.paint(0, y, c.columns(), Style::current);
    // Leaves blank rows beyond either end of the pattern and keeps the index below inside its 64 x
    // 9 cells.
    if (line < 0 || line > 63) continue;
    if (k.prefix) c.put(0, y, two_digits(static_cast<unsigned>(line)), current ? Style::current : Style::dim);
    for (int ch = 0; ch < k.channels; ++ch) {
      velda_cell cell{};
      if (it != song.patterns.end()) cell = it->second[static_cast<size_t>(line) * 9 + ch];
      draw_cell(c, k.prefix + ch * k.width, y, cell, k.spaced, current, s.utf8);
    }
  }
}

void draw_meters(Canvas& c, int y, const Columns& k, const ViewState& s) {
  if (k.prefix) c.put(0, y, "dB", Style::dim);
  int bar = k.width - 1;
  // 13 columns hold a bar of 8, a blank, three characters such as -48 and the gap.
  bool numbers = k.width >= 13;
  if (numbers) bar = k.width - 5;
  for (int ch = 0; ch < k.channels; ++ch) {
    int x = k.prefix + ch * k.width;
    float level = s.heard.peaks[ch];
    draw_meter(c, x, y, bar, level, s.utf8);
    double db = level_db(level);
    if (numbers && std::isfinite(db)) c.put(x + bar + 1, y, fixed("%3.0f", db), Style::dim);
  }
}

void draw_drums(Canvas& c, int y, const ViewState& s) {
  static const char* kDrums[5] = {"BD", "SD", "TT", "CY", "HH"};
  int x = c.put(0, y, "drums", Style::dim) + 1;
  // A share holds the two letters, a blank, the bar and a blank. 80 columns give 74 / 5 = 14 and a
  // bar of 10; at the minimum of 4 the bar has no width and draw_meter returns at once.
  int each = std::max(4, (c.columns() - x) / 5);
  int bar = std::min(16, each - 4);
  for (int d = 0; d < 5; ++d) {
    int dx = x + d * each;
    c.put(dx, y, kDrums[d], Style::dim);
    draw_meter(c, dx + 3, y, bar, s.heard.peaks[9 + d], s.utf8);
  }
}

void draw_help(Canvas& c, int top, int height) {
  static const char* kKeys[][2] = {
      {"space", "pause and resume"},
      {"q, Esc", "quit"},
      {"n / p", "next / previous file"},
      {"left / right", "one order position back / on (chip logs: 5 s)"},
      {", / .", "5 s back / on"},
      {"+ / -", "volume up / down"},
      {"l", "loop this song for ever (on / off)"},
      {"h, ?", "this help (h, ? or Esc closes it)"},
  };
  int y = top;
  c.put(2, y++, "Keys", Style::strong);
  for (auto& k : kKeys) {
    if (y >= top + height) break;
    c.put(4, y, k[0], Style::key);
    c.put(18, y, k[1]);
    ++y;
  }
}

void draw_log_body(Canvas& c, int top, int height, const ViewState& s) {
  const SongFacts& song = *s.song;
  int x = c.put(0, top, kind_name(song.info.kind), Style::strong);
  x = c.put(x + 3, top, std::to_string(song.info.writes), Style::plain);
  x = c.put(x + 1, top, "writes", Style::dim);
  x = c.put(x + 3, top, fixed("%.0f", s.heard.writes_per_second));
  c.put(x + 1, top, "writes/s", Style::dim);
  // One blank row, then as many description lines as fit.
  int y = top + 2;
  for (const std::string& line : song.description) {
    if (y >= top + height) break;
    c.put(2, y++, line, Style::dim);
  }
}

}  // namespace

std::string cell_text(const velda_cell& cell, bool spaced, bool utf8) {
  char32_t wide[kCellGlyphs];
  const size_t count = cell_glyphs(cell, spaced, utf8, wide);
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (wide[i] < 0x80) text += static_cast<char>(wide[i]);
    else text += "\u00B7";  // the one character past ASCII: a middle dot
  }
  return text;
}

double level_db(float level) {
  // Written as a negation so that NaN counts as silence, along with 0 and negative levels.
  if (!(level > 0)) return -INFINITY;
  double db = 20.0 * std::log10(static_cast<double>(level));
  if (db < kFloorDb) return -INFINITY;
  return std::min(db, 0.0);
}

std::string clock_text(double seconds) {
  // Has to come before the cast, whose result is undefined for NaN or a value such as -3.
  if (!(seconds > 0)) seconds = 0;
  auto whole = static_cast<unsigned long long>(seconds);
  char buf[32];
  if (whole >= 3600)
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
  else
    std::snprintf(buf, sizeof buf, "%llu:%02llu", whole / 60, whole % 60);
  return buf;
}

void draw(Canvas& c, const ViewState& s) {
  if (!s.song) return;
  int rows = c.rows();
  Columns k = columns_for(c.columns());
  draw_header(c, s);
  // From the bottom: the keys' line, a message line, drums, meters.
  int bottom = rows - 1;
  // bottom is the last free row and top, below, the first; each part takes its row and moves the
  // mark. At 80x24 without drums the keys take 23, the message 22, the meters 21, the orders 3 and
  // the channel names 4, leaving 5 to 20.
  if (rows >= 8) {
    c.put(0, bottom, s.utf8 ? "space pause  q quit  n/p file  ←/→ order  ,/. seek  +/- vol  l loop  h keys"
                            : "space pause  q quit  n/p file  </> order  ,/. seek  +/- vol  l loop  h keys",
          Style::dim);
    --bottom;
    if (!s.message.empty()) c.put(0, bottom, s.message, Style::paused);
    // The message's row is given up even when empty, so the pattern does not shift when a message
    // appears.
    --bottom;
  }
  bool rhythm = s.heard.rhythm;
  if (rows >= 6 && rhythm) draw_drums(c, bottom--, s);
  if (rows >= 5) draw_meters(c, bottom--, k, s);
  // The middle: the order list, the channels and the pattern; the chip
  // log's facts; or the help.
  int top = 3;
  if (s.song->module && rows >= 5) draw_orders(c, top++, s);
  // A module's channel names head the pattern; for a chip log they go just above the meters.
  if (rows >= 6) draw_channel_header(c, s.song->module ? top++ : bottom--, k, rhythm);
  int height = bottom - top + 1;
  // At 5 rows, for example, a module's meters take row 4 and its orders row 3, and nothing is
  // left.
  if (height <= 0) return;
  if (s.help) draw_help(c, top, height);
  else if (s.song->module) draw_pattern(c, top, height, k, s);
  else draw_log_body(c, top, height, s);
}

}  // namespace velda::play

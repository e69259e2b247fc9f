// What velda-play shows, drawn into a Canvas: a pure function of the song's
// fixed facts (SongFacts, read once when the song opens) and of what is heard
// now (ViewState), so it is drawn the same way at every size and tested
// without a terminal.
//
// Pattern cells use one notation: note and octave as in the scores ("C#4",
// "A-4" the 440 Hz A, "C-5" the C above it; "···" none, "===" key off), the instrument in two decimal digits ("01".."31", "··"
// none), the effect in one hex digit and its parameter in two ("F03", "···"
// none). Narrow columns put them side by side ("C-401F03"), wider ones with a
// blank between ("C-4 01 F03").
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/play/playback.h"
#include "host/play/screen.h"
#include "velda.h"

namespace velda::play {

struct SongFacts {
  std::string file;         // as given on the command line
  size_t index = 0;         // 0-based place in the playlist
  size_t count = 0;         // files in the playlist
  velda_info info{};        // its strings are not kept: see title, lines
  std::string title;
  std::vector<std::string> description;  // every line of the description or the tags
  bool module = false;
  std::vector<int> order_patterns;       // per order position, -1 for none
  std::map<int, std::vector<velda_cell>> patterns;  // 64 lines x 9 cells each
};

// Reads what the view needs of an open song (its order list and patterns).
SongFacts song_facts(velda_song* song, const std::string& file, size_t index, size_t count);

struct ViewState {
  const SongFacts* song = nullptr;
  Heard heard;
  int rate = 48000;
  bool paused = false;
  bool endless = false;
  uint32_t loops = 2;
  double fade = 8;
  int volume = 64;
  uint64_t total_frames = 0;  // 0: plays for ever
  bool help = false;
  bool utf8 = true;
  std::string message;
};

// The notation of one cell, 8 characters (`spaced`: 10).
std::string cell_text(const velda_cell& cell, bool spaced, bool utf8);
// A level 0..1 of full scale in dB, clamped to -48..0; below -48 (or 0)
// gives -infinity.
double level_db(float level);
// "m:ss" (and "h:mm:ss" from an hour).
std::string clock_text(double seconds);

void draw(Canvas& canvas, const ViewState& state);

}  // namespace velda::play

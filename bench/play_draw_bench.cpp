// velda-play's screen, drawn the way its main thread draws it, without a
// terminal: the view of examples/demo.vdm at 100x30 drawn N times, the heard
// line moving on every third draw and the meters every draw, each frame
// turned into the bytes Screen::show writes. Prints microseconds a draw
// (best of five rounds) and the bytes a draw. Asserts nothing.
//
//   play_draw_bench [DRAWS] [COLUMNS ROWS]
//
// "fresh" draws into a new canvas after asking the terminal's size, as the
// player once did at every draw; "kept" blanks one canvas kept between
// draws, as it does now.
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/play/screen.h"
#include "host/play/view.h"
#include "velda.h"

using namespace velda::play;

namespace {

ViewState state_at(const SongFacts& facts, int i) {
  ViewState v;
  v.song = &facts;
  v.heard.at.position.order = static_cast<uint32_t>(i / 192 % (facts.order_patterns.empty() ? 1 : facts.order_patterns.size()));
  v.heard.at.position.line = static_cast<uint32_t>(i / 3 % 64);
  v.heard.at.position.seconds = i * 0.04;
  v.total_frames = 48000 * 60;
  for (int c = 0; c < VELDA_LEVELS; ++c) v.heard.peaks[c] = 0.05f + 0.9f * static_cast<float>((i * 7 + c * 13) % 31) / 31;
  return v;
}

template <typename Draw>
double best_us(int draws, size_t& bytes, Draw draw) {
  double best = 1e30;
  for (int round = 0; round < 5; ++round) {
    bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < draws; ++i) bytes += draw(i);
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / draws;
    if (us < best) best = us;
  }
  bytes /= static_cast<size_t>(draws);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int draws = argc > 1 ? std::atoi(argv[1]) : 2000;
  int columns = argc > 3 ? std::atoi(argv[2]) : 100;
  int rows = argc > 3 ? std::atoi(argv[3]) : 30;
  if (draws < 1 || columns < 1 || rows < 1) {
    std::fprintf(stderr, "usage: play_draw_bench [DRAWS] [COLUMNS ROWS]\n");
    return 2;
  }
  std::ifstream in(VELDA_EXAMPLES "/demo.vdm", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  velda_song* song = velda_open_memory(bytes.data(), bytes.size(), nullptr);
  if (!song) {
    std::fprintf(stderr, "play_draw_bench: cannot open demo.vdm\n");
    return 1;
  }
  SongFacts facts = song_facts(song, "demo.vdm", 0, 1);
  velda_close(song);

  size_t out_bytes = 0;
  {
    Screen screen(Marking::colour);
    double us = best_us(draws, out_bytes, [&](int i) {
      struct winsize ws;
      (void)ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws);
      Canvas canvas(columns, rows);
      draw(canvas, state_at(facts, i));
      return screen.show(canvas).size();
    });
    std::printf("fresh: %.1f us a draw, %zu bytes a draw (%dx%d)\n", us, out_bytes, columns, rows);
  }
  {
    Screen screen(Marking::colour);
    Canvas canvas(columns, rows);
    double us = best_us(draws, out_bytes, [&](int i) {
      canvas.clear();
      draw(canvas, state_at(facts, i));
      return screen.show(canvas).size();
    });
    std::printf("kept:  %.1f us a draw, %zu bytes a draw (%dx%d)\n", us, out_bytes, columns, rows);
  }
  return 0;
}

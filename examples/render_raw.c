/* Renders a song to raw samples on standard output: 48000 Hz, stereo,
 * signed 16-bit, as velda-render's WAV files hold them.
 *   cc render_raw.c $(pkg-config --cflags --libs velda) -o render_raw
 *   ./render_raw song.vdm > song.raw */
#include <stdio.h>
#include <velda.h>

int main(int argc, char** argv) {
  velda_error error;
  velda_song* song = argc == 2 ? velda_open_file(argv[1], &error) : NULL;
  if (!song) {
    fprintf(stderr, "%s\n", argc == 2 ? error.text : "usage: render_raw SONG > OUT.raw");
    return 1;
  }
  int16_t frames[4096][2];  /* 48000 Hz, stereo, 16-bit: the defaults */
  size_t n;
  while ((n = velda_render(song, frames, 4096)) > 0) fwrite(frames, sizeof frames[0], n, stdout);
  velda_close(song);
  return ferror(stdout) ? 1 : 0;
}

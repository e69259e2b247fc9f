/* How fast libvelda renders through its C API: seconds of song per second of
 * wall time for the bundled demo (or MODULE), at the chip's own rate and
 * resampled to 48000 Hz, 16-bit and float; and how long a seek 60 s ahead
 * takes (it plays the song through to the point). Prints figures; asserts
 * nothing.
 *
 *   lib_bench [MODULE] [SECONDS]      (SECONDS of song per run, default 300) */
#define _POSIX_C_SOURCE 199309L
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <velda.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static velda_song* open_song(const char* path, uint32_t rate, velda_sample_format format) {
  velda_error error;
  velda_song* song = velda_open_file(path, &error);
  if (!song) {
    fprintf(stderr, "lib_bench: %s\n", error.text);
    exit(1);
  }
  velda_set_output(song, rate, 2, format);
  velda_set_loops(song, 0); /* for ever: the run's length is ours */
  return song;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : VELDA_EXAMPLES "/demo.vdm";
  double seconds = argc > 2 ? atof(argv[2]) : 300;
  static float buffer[4096 * 2];
  struct {
    const char* name;
    uint32_t rate;
    velda_sample_format format;
  } runs[] = {{"native, 16-bit", VELDA_RATE_NATIVE, VELDA_INT16},
              {"48000 Hz, 16-bit", 48000, VELDA_INT16},
              {"48000 Hz, float", 48000, VELDA_FLOAT32}};
  for (size_t r = 0; r < sizeof runs / sizeof runs[0]; ++r) {
    velda_song* song = open_song(path, runs[r].rate, runs[r].format);
    double rate = runs[r].rate ? runs[r].rate : 3579545.0 / 72;
    uint64_t want = (uint64_t)(seconds * rate), done = 0;
    double start = now();
    while (done < want) done += velda_render(song, buffer, 4096);
    double took = now() - start;
    printf("render %-17s %7.1f s of song in %6.3f s: %6.0fx real time\n", runs[r].name, seconds, took,
           seconds / took);
    velda_close(song);
  }
  velda_song* song = open_song(path, 48000, VELDA_INT16);
  double start = now();
  velda_seek(song, 60.0);
  printf("seek 60 s ahead (48000 Hz)   %6.3f s\n", now() - start);
  velda_close(song);
  return 0;
}

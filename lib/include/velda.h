/*
 * velda.h: play OPL2 FM tracker modules and OPL2 chip logs (VGM/VGZ, DRO,
 * the native chip log) through Velda's YM3812, from C99 or C++.
 *
 * A song is an opaque handle; every call takes the handle it works on and
 * there is no global state, so songs on different threads are independent.
 * One song must not be used by two threads at once. Nothing here prints,
 * exits or throws; failures come back as a status, and the calls that open a
 * song also give the reason in words (the same reasons velda-render gives).
 *
 * Time: the chip makes one sample every 72 clocks of its 3579545 Hz master
 * clock, 49716 Hz ("the chip's rate"); a module's player ticks 50 times a
 * second (about 18.2 in slow mode). Output frames are at the rate the caller
 * sets, resampled from the chip's rate as velda-render does, or at the chip's
 * own rate (VELDA_RATE_NATIVE), unresampled: then each frame is exactly one
 * chip sample.
 */
#ifndef VELDA_H
#define VELDA_H

#include <stddef.h>
#include <stdint.h>

#define VELDA_VERSION_MAJOR 1
#define VELDA_VERSION_MINOR 0
#define VELDA_VERSION_PATCH 0
/* The version as one number, major * 10000 + minor * 100 + patch. */
#define VELDA_VERSION (VELDA_VERSION_MAJOR * 10000 + VELDA_VERSION_MINOR * 100 + VELDA_VERSION_PATCH)

#if defined(VELDA_BUILDING_LIBRARY) && defined(__GNUC__)
#define VELDA_API __attribute__((visibility("default")))
#else
#define VELDA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct velda_song velda_song;

typedef enum velda_status {
  VELDA_OK = 0,
  VELDA_ERR_ARGUMENT = 1,  /* a null handle or pointer, or a value out of range */
  VELDA_ERR_NO_MEMORY = 2, /* an allocation failed */
  VELDA_ERR_IO = 3,        /* the file could not be read (the reason names the system's) */
  VELDA_ERR_FORMAT = 4,    /* not a song Velda reads, or a damaged one (the reason says which and why) */
  VELDA_ERR_NOT_APPLICABLE = 5, /* the call does not apply to this kind of song (order positions of a chip log),
                                  or to this build (a rate other than the chip's in a build without a resampler) */
  VELDA_ERR_INTERNAL = 6        /* a fault inside the library; the song should be closed */
} velda_status;

/* Why an open failed: the status and the reason in words (UTF-8, ended by 0). */
typedef struct velda_error {
  velda_status status;
  char text[512];
} velda_error;

typedef enum velda_kind {
  VELDA_KIND_MODULE = 1,
  VELDA_KIND_VGM = 2,
  VELDA_KIND_VGZ = 3,
  VELDA_KIND_DRO = 4,
  VELDA_KIND_NATIVE_LOG = 5
} velda_kind;

typedef enum velda_sample_format {
  VELDA_INT16 = 0,  /* signed 16-bit, native byte order */
  VELDA_FLOAT32 = 1 /* float, full scale +-1.0 (int16 value / 32768) */
} velda_sample_format;

/* velda_set_output's rate for the chip's own rate, 3579545 / 72 Hz. */
#define VELDA_RATE_NATIVE 0u

/* The library's version, "MAJOR.MINOR.PATCH"; may differ from the header's. */
VELDA_API const char* velda_version(void);

/* A status in words ("ok", "bad argument", ...). Never NULL. */
VELDA_API const char* velda_status_text(velda_status status);

/* Opens a song from `size` bytes at `data` (copied: the caller may free them
 * at once). The kind is recognised by the content. Returns NULL on failure
 * and, when `error` is not NULL, fills it in. */
VELDA_API velda_song* velda_open_memory(const void* data, size_t size, velda_error* error);

/* Opens a song from a file, as velda_open_memory does with its bytes. */
VELDA_API velda_song* velda_open_file(const char* path, velda_error* error);

/* Closes a song and frees everything it holds. NULL is ignored. */
VELDA_API void velda_close(velda_song* song);

/* Sets the output: `rate` in Hz (8000..384000) or VELDA_RATE_NATIVE, 1 or 2
 * channels (2: the chip's mono output on both), the sample format. Default:
 * 48000 Hz, 2 channels, VELDA_INT16, as velda-render's. Call it before the
 * first velda_render; a later call restarts the song from its beginning. */
VELDA_API velda_status velda_set_output(velda_song* song, uint32_t rate, int channels, velda_sample_format format);

/* For a player whose keys must be heard soon (non-zero `enable`): the
 * resampler holds back about 2 ms of output at 48 kHz instead of about 10 ms,
 * for a little more CPU, and the samples are those velda and velda-play play
 * (velda-render --live-resampler). Default off: velda-render's own samples.
 * Like velda_set_output, a call restarts the song from its beginning. */
VELDA_API velda_status velda_set_low_latency(velda_song* song, int enable);

/* How long the song plays: `loops` times through its loop (default 1; 0 plays
 * for ever), then `fade_seconds` more (0..86400), the gain falling linearly
 * in amplitude from 1 to 0 (default 0: the end comes on the loop point). A
 * chip log without a loop plays once, whatever `loops` says, and is not
 * faded. Either may be changed at any time; the end moves with them. */
VELDA_API velda_status velda_set_loops(velda_song* song, uint32_t loops);
VELDA_API velda_status velda_set_fade(velda_song* song, double fade_seconds);

/* Renders up to `frames` frames into `buffer` (interleaved, in the output
 * format set). Returns the number of frames written: fewer than asked only at
 * the song's end (or after a fault inside the library), then 0. A module
 * rendered in short calls (an audio callback's) has its chip rendered a
 * batch ahead and taken back for an action: what the calls give is the
 * same as without. */
VELDA_API size_t velda_render(velda_song* song, void* buffer, size_t frames);

/* What the song holds. The strings stay valid while the song is open. */
typedef struct velda_info {
  velda_kind kind;
  const char* title;       /* the description's first line, or for chip logs their title tag; may be "" */
  const char* description; /* the whole description (lines separated by "\n"), or the chip log's tags; may be "" */
  uint32_t order_count;    /* modules: order positions; chip logs: 0 */
  double tick_rate;        /* modules: player ticks a second; chip logs: 0 */
  uint64_t writes;         /* chip logs: register writes in the file; modules: 0 */
  int has_loop;            /* modules (unless no repeat is found within a million lines: then it plays
                            * for ever, lengths 0); chip logs when the file gives a loop point */
  /* One pass from the start to the end of the first loop, and where the loop
   * starts, in player ticks (modules; 0 for chip logs), seconds and output
   * frames at the rate last set. */
  uint64_t length_ticks, loop_start_ticks;
  double length_seconds, loop_start_seconds;
  uint64_t length_frames, loop_start_frames;
  /* What the loop count and fade set make of it: the frames velda_render
   * gives in all (0 when it plays for ever). */
  uint64_t total_frames;
} velda_info;
VELDA_API velda_status velda_get_info(const velda_song* song, velda_info* info);

/* Where what has been rendered so far has got to (a caller with an audio
 * device adds its own latency). */
typedef struct velda_position {
  uint32_t order;  /* modules: the order position and line being played */
  uint32_t line;
  uint64_t tick;   /* modules: player ticks so far */
  uint64_t chip_samples; /* chip samples so far */
  uint64_t frame;  /* output frames rendered so far */
  double seconds;  /* the same as a time */
  uint32_t loop;   /* loops completed */
  int fading;      /* in the fade after the last loop */
} velda_position;
VELDA_API velda_status velda_get_position(const velda_song* song, velda_position* position);

/* Seeks to `seconds` from the start, exactly: the song is played through
 * (the chip included, at full speed) to that point, so what follows is what
 * continuous play gives. Seeking back renders again from the start. */
VELDA_API velda_status velda_seek(velda_song* song, double seconds);

/* The player's own actions, as velda's keys do them, between two ticks:
 * volume 0..64 ("+"/"-" move it by one), the next and the previous order
 * position (with the chip reset the player makes). Modules only: a chip log
 * gives VELDA_ERR_NOT_APPLICABLE, and velda_get_volume -1. The volume stays
 * through velda_seek and velda_set_output; the order moves do not. */
VELDA_API velda_status velda_set_volume(velda_song* song, int volume);
VELDA_API int velda_get_volume(const velda_song* song);
VELDA_API velda_status velda_next_order(velda_song* song);
VELDA_API velda_status velda_previous_order(velda_song* song);

/* The module's order list and pattern data, for pattern views. */
typedef struct velda_cell {
  uint8_t note;       /* 0 none, 1..12 C# .. C (as the module stores it), 15 key off; other values as stored */
  uint8_t octave;     /* 0..7 */
  uint8_t instrument; /* 0 none, 1..31 */
  uint8_t effect;     /* 0..15 */
  uint8_t parameter;  /* 0 when the effect is 0 */
} velda_cell;
/* The pattern an order position plays (jump entries resolved), or -1. */
VELDA_API int velda_order_pattern(const velda_song* song, uint32_t order);
/* The nine cells of a line (0..63) of the pattern at an order position. */
VELDA_API velda_status velda_get_line(const velda_song* song, uint32_t order, uint32_t line, velda_cell cells[9]);

/* Levels for meters: once enabled, each velda_render raises these to the
 * peak magnitude, 0..1 of full scale, that each voice added to the chip's
 * output in the frames it made (for a module, the chip's samples are taken
 * 256 at a time, 5 ms: a step's peaks come with the render that completes
 * it); velda_get_levels reads and clears them.
 * Entries 0..8 are channels 0..8, 9..13 the drums (bass drum, snare,
 * tom-tom, cymbal, hi-hat) in rhythm mode, when channels 6..8 read 0.
 * Off by default: renders without meters pay nothing for them. */
#define VELDA_LEVELS 14
VELDA_API velda_status velda_enable_levels(velda_song* song, int enable);
/* `rhythm` (may be NULL) is set to 1 while the chip is in rhythm mode. */
VELDA_API velda_status velda_get_levels(velda_song* song, float levels[VELDA_LEVELS], int* rhythm);

/* The register writes as they happen: `sample` is the chip sample before
 * which the write reaches the chip. Called from inside velda_render (and
 * velda_seek), on its thread. Writes made outside them (the chip reset and
 * initialisation when the song is opened or restarts, the actions) come
 * first in the next velda_render or velda_seek. NULL turns it off. */
typedef void (*velda_write_callback)(void* user, uint64_t sample, uint8_t reg, uint8_t value);
VELDA_API velda_status velda_set_write_callback(velda_song* song, velda_write_callback callback, void* user);

#ifdef __cplusplus
}
#endif

#endif /* VELDA_H */

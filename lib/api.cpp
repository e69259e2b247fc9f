// The C edge of libvelda: every call checks its arguments, runs the song's
// C++ inside one try block and gives a status; nothing thrown gets past.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "host/files.h"
#include "lib/song.h"
#include "velda.h"

// The handle a C caller holds is the Song itself, with its constructors inherited, so no
// conversion is needed between the two. velda_close deletes it through this same final type.
struct velda_song final : velda::lib::Song {
  using Song::Song;
};

namespace {

using velda::lib::OpenError;

// Two steps are needed because # does not expand its argument. With a major version of 1,
// VELDA_STRING first replaces the macro by 1 and VELDA_STRING2 then quotes it; a single step would
// give the macro's name as text.
#define VELDA_STRING2(x) #x
#define VELDA_STRING(x) VELDA_STRING2(x)
constexpr const char kVersion[] =
    VELDA_STRING(VELDA_VERSION_MAJOR) "." VELDA_STRING(VELDA_VERSION_MINOR) "." VELDA_STRING(VELDA_VERSION_PATCH);

// A null error is allowed and means that the caller wants no details. Otherwise the text is always
// terminated, and cut when it does not fit.
void set_error(velda_error* error, velda_status status, const std::string& text) {
  if (!error) return;
  error->status = status;
  // One byte is kept for the terminator. In a cut text, text[n] is the first byte dropped: if it
  // is the third byte of a character, n steps back twice to the lead byte, and the whole character
  // is left out.
  size_t n = std::min(text.size(), sizeof error->text - 1);
  // Never end inside a UTF-8 sequence.
  if (n < text.size())
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(error->text, text.data(), n);
  error->text[n] = 0;
}

// Runs `body`, turning what it throws into a status.
template <typename Body>
velda_status guarded(Body&& body) {
  try {
    body();
    return VELDA_OK;
  } catch (const OpenError& e) {
    // Only the status goes on from here; the exception's text is dropped, as these calls have no
    // velda_error to put it in.
    return e.status;
  } catch (const std::bad_alloc&) {
    return VELDA_ERR_NO_MEMORY;
  } catch (...) {
    return VELDA_ERR_INTERNAL;
  }
}

// An enumeration's value as the C caller passed it: any int, read without
// assuming it is one of the enumerators.
template <typename Enum>
int raw(const Enum& value) {
  // Starting from zero gives the bytes that an enumeration narrower than int does not fill a known
  // value.
  int v = 0;
  std::memcpy(&v, &value, std::min(sizeof v, sizeof value));
  return v;
}

// Builds the song and fills in error on success as well as on failure, so an earlier error does
// not linger in the caller's struct. The prefix goes before failure texts only; velda_open_file
// uses it to name the file.
velda_song* open(std::vector<uint8_t> bytes, const std::string& prefix, velda_error* error) {
  try {
    // If the constructor throws, the language frees the memory that new took, so the handlers have
    // nothing to release.
    velda_song* song = new velda_song(std::move(bytes));
    set_error(error, VELDA_OK, "");
    return song;
  } catch (const OpenError& e) {
    set_error(error, e.status, prefix + e.text);
  } catch (const std::bad_alloc&) {
    set_error(error, VELDA_ERR_NO_MEMORY, prefix + "out of memory");
  } catch (const std::exception& e) {
    set_error(error, VELDA_ERR_INTERNAL, prefix + e.what());
  } catch (...) {
    set_error(error, VELDA_ERR_INTERNAL, prefix + "internal error");
  }
  return nullptr;
}

}  // namespace

extern "C" {

const char* velda_version(void) { return kVersion; }

const char* velda_status_text(velda_status status) {
  // Switching on the plain int lets a value outside the enumeration fall through to the last
  // return.
  switch (raw(status)) {
    case VELDA_OK: return "ok";
    case VELDA_ERR_ARGUMENT: return "bad argument";
    case VELDA_ERR_NO_MEMORY: return "out of memory";
    case VELDA_ERR_IO: return "cannot read the file";
    case VELDA_ERR_FORMAT: return "not a song Velda plays";
    case VELDA_ERR_NOT_APPLICABLE: return "does not apply to this song";
    case VELDA_ERR_INTERNAL: return "internal error";
  }
  return "unknown status";
}

velda_song* velda_open_memory(const void* data, size_t size, velda_error* error) {
  // A null pointer with size 0 passes as an empty image, and the Song constructor decides what
  // becomes of it.
  if (!data && size != 0) {
    set_error(error, VELDA_ERR_ARGUMENT, "no data");
    return nullptr;
  }
  try {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // The bytes are copied, so the caller's buffer need not outlive the call. The copy is made
    // before open enters its own try block, which is why this call has one too; a size beyond what
    // a vector can hold also ends as out of memory.
    return open(std::vector<uint8_t>(bytes, bytes + size), "", error);
  } catch (...) {
    set_error(error, VELDA_ERR_NO_MEMORY, "out of memory");
    return nullptr;
  }
}

velda_song* velda_open_file(const char* path, velda_error* error) {
  if (!path) {
    set_error(error, VELDA_ERR_ARGUMENT, "no file name");
    return nullptr;
  }
  try {
    std::vector<uint8_t> bytes;
    std::string message;
    if (!velda::host::read_file(path, bytes, message)) {
      // read_file gives only a message, so an empty file is told from an unreadable one by the
      // word "empty" in it. Changing that wording there would change the status given here.
      set_error(error, bytes.empty() && message.find("empty") != std::string::npos ? VELDA_ERR_FORMAT : VELDA_ERR_IO,
                message);
      return nullptr;
    }
    return open(std::move(bytes), std::string(path) + ": ", error);
  } catch (...) {
    set_error(error, VELDA_ERR_NO_MEMORY, "out of memory");
    return nullptr;
  }
}

// Null is accepted, since deleting a null pointer does nothing.
void velda_close(velda_song* song) { delete song; }

velda_status velda_set_output(velda_song* song, uint32_t rate, int channels, velda_sample_format format) {
  if (!song) return VELDA_ERR_ARGUMENT;
  // The format is checked as an int and cast back only once it is known to be one of the two
  // enumerators.
  int f = raw(format);
  if (f != VELDA_INT16 && f != VELDA_FLOAT32) return VELDA_ERR_ARGUMENT;
  return guarded([&] { song->set_output(rate, channels, velda_sample_format(f)); });
}

velda_status velda_set_low_latency(velda_song* song, int enable) {
  if (!song) return VELDA_ERR_ARGUMENT;
  return guarded([&] { song->set_low_latency(enable != 0); });
}

velda_status velda_set_loops(velda_song* song, uint32_t loops) {
  if (!song) return VELDA_ERR_ARGUMENT;
  song->set_loops(loops);
  return VELDA_OK;
}

velda_status velda_set_fade(velda_song* song, double fade_seconds) {
  // The negated comparison turns away NaN as well as negative values, because every ordered
  // comparison with NaN is false. Exactly 86400 seconds is still accepted.
  if (!song || !(fade_seconds >= 0) || !std::isfinite(fade_seconds) || fade_seconds > 86400.0)
    return VELDA_ERR_ARGUMENT;
  song->set_fade(fade_seconds);
  return VELDA_OK;
}

size_t velda_render(velda_song* song, void* buffer, size_t frames) {
  if (!song || (!buffer && frames != 0)) return 0;
  // Stays 0 if render throws, as the assignment is then never reached. The status is dropped
  // because this call returns a count of frames.
  size_t made = 0;
  guarded([&] { made = song->render(buffer, frames); });
  return made;
}

velda_status velda_get_info(const velda_song* song, velda_info* info) {
  if (!song || !info) return VELDA_ERR_ARGUMENT;
  return guarded([&] { song->info(*info); });
}

velda_status velda_get_position(const velda_song* song, velda_position* position) {
  if (!song || !position) return VELDA_ERR_ARGUMENT;
  return guarded([&] { song->position(*position); });
}

velda_status velda_seek(velda_song* song, double seconds) {
  if (!song) return VELDA_ERR_ARGUMENT;
  return guarded([&] { song->seek(seconds); });
}

velda_status velda_set_volume(velda_song* song, int volume) {
  if (!song) return VELDA_ERR_ARGUMENT;
  return guarded([&] { song->set_volume(volume); });
}

// A null song and one that is not a module both give -1, which keeps them apart from a volume of
// 0.
int velda_get_volume(const velda_song* song) { return song && song->is_module() ? song->volume() : -1; }

velda_status velda_next_order(velda_song* song) {
  if (!song) return VELDA_ERR_ARGUMENT;
  return guarded([&] { song->next_order(); });
}

velda_status velda_previous_order(velda_song* song) {
  if (!song) return VELDA_ERR_ARGUMENT;
  return guarded([&] { song->previous_order(); });
}

int velda_order_pattern(const velda_song* song, uint32_t order) {
  if (!song || !song->is_module()) return -1;
  // Also the answer when order_pattern throws, since guarded leaves it untouched.
  int pattern = -1;
  guarded([&] { pattern = song->order_pattern(order); });
  return pattern;
}

velda_status velda_get_line(const velda_song* song, uint32_t order, uint32_t line, velda_cell cells[9]) {
  if (!song || !cells) return VELDA_ERR_ARGUMENT;
  if (!song->is_module()) return VELDA_ERR_NOT_APPLICABLE;
  bool found = false;
  velda_status status = guarded([&] { found = song->line(order, line, cells); });
  // A false result from line() becomes a bad argument, but only if nothing was thrown; otherwise
  // the status from guarded stands.
  return status == VELDA_OK && !found ? VELDA_ERR_ARGUMENT : status;
}

velda_status velda_enable_levels(velda_song* song, int enable) {
  if (!song) return VELDA_ERR_ARGUMENT;
  return guarded([&] { song->enable_levels(enable != 0); });
}

velda_status velda_get_levels(velda_song* song, float levels[VELDA_LEVELS], int* rhythm) {
  if (!song || !levels) return VELDA_ERR_ARGUMENT;
  // The song needs somewhere to write the rhythm value even when the caller passes null for it. If
  // take_levels throws before setting it, the caller gets 0.
  int r = 0;
  velda_status status = guarded([&] { song->take_levels(levels, r); });
  if (rhythm) *rhythm = r;
  return status;
}

velda_status velda_set_write_callback(velda_song* song, velda_write_callback callback, void* user) {
  if (!song) return VELDA_ERR_ARGUMENT;
  song->set_write_callback(callback, user);
  return VELDA_OK;
}

}  // extern "C"

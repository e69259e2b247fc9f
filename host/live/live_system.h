// The front end's system on Linux: standard output (a terminal or not), the
// module file and its block, the terminal's cursor and keys, and the audio
// device the live renderer plays through.
//
//  * Files. file_size finds a regular file under the name (symbolic links
//    followed); directories, devices, FIFOs and sockets are not found. Linux
//    has no hidden or system attribute, so every regular file is found,
//    names beginning with a dot included, as are read-only ones. Sizes past
//    32 bits are given as 0xFFFFFFFF; only the first 65536 bytes are read.
//  * Cursor. The status line's place is tracked, not read back: it starts
//    where the output stood after the timer-mode line (column 0), and
//    moving there is a carriage return and as many rows up as the last
//    status line wrapped onto, so it stays right when the screen scrolls.
//    The cursor is hidden and shown with ESC [?25l and ESC [?25h.
//  * Standard output not a terminal: no cursor sequences at all, and the
//    status line is written once, by the first pass, and not redrawn.
//  * Standard input not a terminal: no key is read; the module plays until
//    SIGINT, SIGTERM or SIGHUP ends it like Esc.
//  * Keys typed while the file loads wait in the terminal; flush_key_buffer
//    discards them (and the ones left after Esc).
//  * Between passes the key loop sleeps until a key arrives, a signal is
//    caught, or the position being heard changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "frontend/system.h"
#include "host/live/audio_device.h"
#include "host/live/key_decoder.h"
#include "host/live/live_renderer.h"

namespace velda::live {

class LiveSystem final : public System {
 public:
  LiveSystem(LiveRenderer& renderer, AudioDevice& audio);
  ~LiveSystem();

  void write(const char* text, u16 length) override;
  void write_status(const char* text, u16 length) override;

  u32 file_size(const char* name) override;
  bool block_alloc(u32 size) override;
  void block_free() override;
  image_ptr block_image() override { return block_; }
  bool file_open(const char* name) override;
  u32 file_read(u32 count) override;
  void file_close() override;

  void cursor_get(u8& column, u8& row) override;
  void cursor_move(u8 column, u8 row) override;
  void cursor_hide() override;
  void cursor_restore() override;

  bool key_waiting() override;
  u8 key_read() override;
  void flush_key_buffer() override;

  const char* output_open() override;
  void pass_wait(const StatusView& shown) override;
  StatusView status_view(const Player& player) override;
  int loop_exit_status() override;

  // After the run: why the audio device stopped during play, or empty.
  const std::string& audio_failure() const { return audio_failure_; }

 private:
  void out(const char* text, size_t length);
  void read_terminal();
  bool stop_requested();
  int terminal_columns() const;

  LiveRenderer& renderer_;
  AudioDevice& audio_;
  bool out_tty_;
  bool in_tty_;

  u8* block_ = nullptr;
  int fd_ = -1;

  // Cursor tracking.
  unsigned column_ = 0;          // of everything written through write()
  unsigned status_start_ = 0;    // column the status line begins at
  unsigned status_length_ = 0;   // characters of the current pass's line
  unsigned status_rows_ = 0;     // rows below its first that it reached
  unsigned passes_ = 0;

  KeyDecoder keys_;
  bool scan_pending_ = false;    // a 0 was read; its scan code comes next
  std::string audio_failure_;
  std::string output_error_;
};

}  // namespace velda::live

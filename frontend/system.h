// What the front end needs of the system it runs on: console output, the
// file, the module's memory block, the cursor and the keyboard. The DOS
// build provides them through DOS and BIOS calls; the host build through
// POSIX and a terminal.
#pragma once

#include "core/player.h"

namespace velda {

// The engine variables the status line shows.
struct StatusView {
  u8 line_no;
  u16 order_pos;
  u16 order_count;
};

class System {
 public:
  // Standard output.
  virtual void write(const char* text, u16 length) = 0;
  // The status line of one pass; by default written like any other text.
  virtual void write_status(const char* text, u16 length) { write(text, length); }

  // The size of the ordinary file found under `name` (directories, volume
  // labels, hidden and system files are not found), or 0 when there is none.
  virtual u32 file_size(const char* name) = 0;

  // The module block: allocated once, read into with one request, released
  // after the player has stopped.
  virtual bool block_alloc(u32 size) = 0;
  virtual void block_free() = 0;
  virtual image_ptr block_image() = 0;

  // The file, opened for reading as raw bytes. file_read reads `count` bytes
  // into the block from its start and returns the number of bytes delivered.
  virtual bool file_open(const char* name) = 0;
  virtual u32 file_read(u32 count) = 0;
  virtual void file_close() = 0;

  // Console cursor.
  virtual void cursor_get(u8& column, u8& row) = 0;
  virtual void cursor_move(u8 column, u8 row) = 0;
  virtual void cursor_hide() = 0;
  virtual void cursor_restore() = 0;

  // Keyboard: an extended key arrives as 0, then its scan code.
  virtual bool key_waiting() = 0;
  virtual u8 key_read() = 0;
  virtual void flush_key_buffer() = 0;

  // The sound output, opened after the file has been read and before the
  // engine first writes the chip. A system that plays through a device of
  // its own (the host's audio output) opens it here; a text saying why it
  // could not ends the run like a load error. Nothing to do on DOS.
  virtual const char* output_open() { return 0; }

  // Between two passes of the key loop. On DOS a pass follows the last at
  // once; a system where the player runs elsewhere may wait here for a key
  // or for a change of what the status line shows.
  virtual void pass_wait(const StatusView&) {}

  // The position the status line shows: by default the engine's own.
  virtual StatusView status_view(const Player& player) {
    StatusView v = {player.line_no, player.order_pos, player.order_count};
    return v;
  }

  // The exit status after the key loop has ended (0 after Esc; a system
  // that ends the loop on a signal may report that instead).
  virtual int loop_exit_status() { return 0; }

 protected:
  ~System() = default;
};

// main() of the player: the command line, loading, the status line and key
// loop, and the shutdown. Returns the exit status.
int velda_main(System& system, Player& player, int argc, const char* const* argv);

// Formatted output with "%s", "%d" (16-bit), "%ld" (32-bit) and "%%".
void print_format(System& system, const char* format, ...);
// The same, written through System::write_status.
void print_status(System& system, const char* format, ...);

}  // namespace velda

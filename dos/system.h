// The front end's system on DOS: output through INT 21h, the file and its
// block through DOS, the cursor through INT 10h, the keys through INT 16h and
// the BIOS data area.
#pragma once

#include "frontend/system.h"

namespace velda::dos {

class DosSystem final : public System {
 public:
  void write(const char* text, u16 length) override;
  void write_status(const char* text, u16 length) override;
  u32 file_size(const char* name) override;
  bool block_alloc(u32 size) override;
  void block_free() override;
  image_ptr block_image() override;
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

  // Ctrl-C and Ctrl-Break: from here on a break request reads as Esc.
  void hook_break();
  void unhook_break();

  u16 block_segment() const { return block_; }

 private:
  bool stdout_is_console();

  u16 block_ = 0;
  s32 file_ = -1;
  u8 pending_scan_ = 0;
  bool have_scan_ = false;
  u8 console_known_ = 0;  // 0 unknown, 1 console, 2 file or device
  u16 saved_23_offset_ = 0, saved_23_segment_ = 0;
  u16 saved_1b_offset_ = 0, saved_1b_segment_ = 0;
  bool break_hooked_ = false;
};

}  // namespace velda::dos

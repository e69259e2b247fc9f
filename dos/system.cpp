#include "dos/system.h"

#include "dos/dos_calls.h"
#include "dos/isr.h"

namespace velda::dos {

namespace {

const u16 stdout_handle = 1;
const u16 bios_data = 0x0040;
const u16 key_head = 0x001A;
const u16 key_tail = 0x001C;
const u16 key_buffer_start = 0x0080;
const u16 cursor_hidden = 0x2000;
const u16 cursor_underline = 0x0607;
const u8 key_esc = 0x1B;
const u8 key_ctrl_c = 0x03;

// The find-first result: attribute at 15h, size at 1Ah.
u8 find_dta[43];

}  // namespace

// Text is written with CR LF line ends, as a DOS program in text mode does.
void DosSystem::write(const char* text, u16 length) {
  char out[160];
  u16 n = 0;
  for (u16 i = 0; i < length; ++i) {
    if (n + 2 > sizeof out) {
      write_handle(stdout_handle, out, n);
      n = 0;
    }
    if (text[i] == '\n') out[n++] = '\r';
    out[n++] = text[i];
  }
  if (n) write_handle(stdout_handle, out, n);
}

// The status line is rewritten in place on the screen; into a file or a pipe
// it would be written thousands of times a second, so it is left out there.
void DosSystem::write_status(const char* text, u16 length) {
  if (stdout_is_console()) write(text, length);
}

bool DosSystem::stdout_is_console() {
  if (!console_known_) {
    u16 info = device_info(stdout_handle);
    const u16 is_device = 0x80, is_console_output = 0x02;
    console_known_ = (info & is_device) && (info & is_console_output) ? 1 : 2;
  }
  return console_known_ == 1;
}

u32 DosSystem::file_size(const char* name) {
  set_dta(find_dta);
  if (!find_first(name, 0)) return 0;
  return static_cast<u32>(find_dta[0x1A]) | (static_cast<u32>(find_dta[0x1B]) << 8) |
         (static_cast<u32>(find_dta[0x1C]) << 16) | (static_cast<u32>(find_dta[0x1D]) << 24);
}

// A block of whole paragraphs; the image is then addressed through FS with
// offset 0 at its first byte.
bool DosSystem::block_alloc(u32 size) {
  u32 paragraphs = (size + 15) / 16;
  if (paragraphs == 0 || paragraphs > 0xFFFF) return false;
  u16 segment = allocate(static_cast<u16>(paragraphs));
  if (!segment) return false;
  block_ = segment;
  dos_block_segment = segment;
  load_fs(segment);
  return true;
}

void DosSystem::block_free() {
  if (!block_) return;
  free_block(block_);
  block_ = 0;
  dos_block_segment = 0;
}

// FS is loaded again whenever the engine may be called next from the
// foreground (player_start here; the order keys after a key read), in case a
// resident program has changed it.
image_ptr DosSystem::block_image() {
  if (block_) load_fs(block_);
  return static_cast<image_ptr>(nullptr);
}

bool DosSystem::file_open(const char* name) {
  const u8 read_only = 0x00;
  file_ = open_file(name, read_only);
  return file_ >= 0;
}

// One DOS read carries at most 65535 bytes: a 65536-byte read is made of two
// halves, the block's offset 0 staying at the file's first byte.
u32 DosSystem::file_read(u32 count) {
  if (file_ < 0 || !block_) return 0;
  u32 done = 0;
  while (done < count) {
    u32 left = count - done;
    u16 piece = left > 0xFFFF ? 0x8000 : static_cast<u16>(left);
    s32 got = read_far(static_cast<u16>(file_), block_, static_cast<u16>(done), piece);
    if (got <= 0) break;
    done += static_cast<u32>(got);
    if (static_cast<u16>(got) < piece) break;
  }
  return done;
}

void DosSystem::file_close() {
  if (file_ >= 0) close_file(static_cast<u16>(file_));
  file_ = -1;
}

void DosSystem::cursor_get(u8& column, u8& row) { cursor_position(column, row); }
void DosSystem::cursor_move(u8 column, u8 row) { set_cursor_position(column, row); }
void DosSystem::cursor_hide() { set_cursor_shape(cursor_hidden); }
void DosSystem::cursor_restore() { set_cursor_shape(cursor_underline); }

bool DosSystem::key_waiting() {
  if (block_) load_fs(block_);
  if (have_scan_ || dos_break_requested) return true;
  return bios_key_waiting();
}

// An extended key gives 0 now and its scan code at the next read. A break
// request, and a Ctrl-C that reached the buffer, read as Esc.
u8 DosSystem::key_read() {
  if (have_scan_) {
    have_scan_ = false;
    return pending_scan_;
  }
  if (dos_break_requested) return key_esc;
  u16 key = bios_key_read();
  u8 code = static_cast<u8>(key);
  u8 scan = static_cast<u8>(key >> 8);
  if (code == 0 || (code == 0xE0 && scan != 0)) {
    pending_scan_ = scan;
    have_scan_ = true;
    return 0;
  }
  if (code == key_ctrl_c) {
    dos_break_requested = 1;
    return key_esc;
  }
  return code;
}

void DosSystem::flush_key_buffer() {
  u16 start = peek_word(bios_data, key_buffer_start);
  poke_word(bios_data, key_head, start);
  poke_word(bios_data, key_tail, start);
  have_scan_ = false;
}

void DosSystem::hook_break() {
  if (break_hooked_) return;
  get_vector(0x23, saved_23_offset_, saved_23_segment_);
  get_vector(0x1B, saved_1b_offset_, saved_1b_segment_);
  u16 stub = static_cast<u16>(reinterpret_cast<u32>(&dos_break_stub));
  set_vector(0x23, stub, code_segment());
  set_vector(0x1B, stub, code_segment());
  break_hooked_ = true;
}

void DosSystem::unhook_break() {
  if (!break_hooked_) return;
  set_vector(0x1B, saved_1b_offset_, saved_1b_segment_);
  set_vector(0x23, saved_23_offset_, saved_23_segment_);
  break_hooked_ = false;
}

}  // namespace velda::dos

// Thin wrappers around the DOS (INT 21h) and BIOS (INT 10h, INT 16h) calls
// that the DOS programs use. Every pointer is a near pointer into the
// program's segment (DS) unless a segment is passed.
#pragma once

#include "core/types.h"

namespace velda::dos {

// --- INT 21h ---------------------------------------------------------------

// AH=40h: writes to a handle; returns the count written, or -1 on error.
inline s32 write_handle(u16 handle, const void* data, u16 length) {
  u16 ax = 0x4000;
  bool failed;
  asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : "b"(handle), "c"(length), "d"(data) : "memory");
  return failed ? -1 : ax;
}

// AH=4Ch: ends the program.
[[noreturn]] inline void exit_program(u8 status) {
  asm volatile("int $0x21" : : "a"(static_cast<u16>(0x4C00 | status)));
  __builtin_unreachable();
}

// AX=4400h: the device information word of a handle, or 0 on error.
inline u16 device_info(u16 handle) {
  u16 ax = 0x4400;
  u16 dx = 0;
  bool failed;
  asm volatile("int $0x21" : "+a"(ax), "+d"(dx), "=@ccc"(failed) : "b"(handle));
  return failed ? 0 : dx;
}

// AH=1Ah: sets the disk transfer area.
inline void set_dta(void* dta) {
  u16 ax = 0x1A00;
  asm volatile("int $0x21" : "+a"(ax) : "d"(dta) : "memory", "cc");
}

// AH=4Eh: find first with the given search attribute; true when found.
inline bool find_first(const char* name, u16 attribute) {
  u16 ax = 0x4E00;
  bool failed;
  asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : "c"(attribute), "d"(name) : "memory");
  return !failed;
}

// AH=48h: allocates paragraphs; returns the segment or 0.
inline u16 allocate(u16 paragraphs) {
  u16 ax = 0x4800;
  u16 bx = paragraphs;
  bool failed;
  asm volatile("int $0x21" : "+a"(ax), "+b"(bx), "=@ccc"(failed) : : "memory");
  return failed ? 0 : ax;
}

// AH=49h: frees a block.
inline void free_block(u16 segment) {
  u16 ax = 0x4900;
  asm volatile("pushw %%es\n\tmovw %1, %%es\n\tint $0x21\n\tpopw %%es"
               : "+a"(ax) : "r"(segment) : "memory", "cc");
}

// AH=3Dh: opens a file; returns the handle or -1.
inline s32 open_file(const char* name, u8 mode) {
  u16 ax = static_cast<u16>(0x3D00 | mode);
  bool failed;
  asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : "d"(name) : "memory");
  return failed ? -1 : ax;
}

// AH=3Ch: creates (or truncates) a file; returns the handle or -1.
inline s32 create_file(const char* name) {
  u16 ax = 0x3C00;
  bool failed;
  asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : "c"(0), "d"(name) : "memory");
  return failed ? -1 : ax;
}

// AH=3Fh: reads into segment:offset; returns the count read, or -1.
inline s32 read_far(u16 handle, u16 segment, u16 offset, u16 length) {
  u16 ax = 0x3F00;
  bool failed;
  asm volatile("pushw %%ds\n\tmovw %4, %%ds\n\tint $0x21\n\tpopw %%ds"
               : "+a"(ax), "=@ccc"(failed)
               : "b"(handle), "c"(length), "r"(segment), "d"(offset)
               : "memory");
  return failed ? -1 : ax;
}

// AH=3Eh: closes a handle; true on success.
inline bool close_file(u16 handle) {
  u16 ax = 0x3E00;
  bool failed;
  asm volatile("int $0x21" : "+a"(ax), "=@ccc"(failed) : "b"(handle) : "memory");
  return !failed;
}

// AH=41h: deletes a file.
inline void delete_file(const char* name) {
  u16 ax = 0x4100;
  asm volatile("int $0x21" : "+a"(ax) : "d"(name) : "memory", "cc");
}

// AH=35h / AH=25h: an interrupt vector.
inline void get_vector(u8 number, u16& offset, u16& segment) {
  u16 ax = static_cast<u16>(0x3500 | number);
  u16 bx, es;
  asm volatile("pushw %%es\n\tint $0x21\n\tmovw %%es, %1\n\tpopw %%es"
               : "=b"(bx), "=&r"(es), "+a"(ax) : : "cc");
  offset = bx;
  segment = es;
}
inline void set_vector(u8 number, u16 offset, u16 segment) {
  u16 ax = static_cast<u16>(0x2500 | number);
  asm volatile("pushw %%ds\n\tmovw %1, %%ds\n\tint $0x21\n\tpopw %%ds"
               : "+a"(ax) : "r"(segment), "d"(offset) : "memory", "cc");
}

// --- BIOS --------------------------------------------------------------------

// INT 10h AH=03h: cursor column and row of page 0.
inline void cursor_position(u8& column, u8& row) {
  u16 ax = 0x0300, dx, cx;
  asm volatile("int $0x10" : "=d"(dx), "=c"(cx), "+a"(ax) : "b"(0) : "cc");
  column = static_cast<u8>(dx);
  row = static_cast<u8>(dx >> 8);
}

// INT 10h AH=03h: DX = row and column, CX = the cursor's shape.
inline void cursor_position_and_shape(u16& dx, u16& cx) {
  u16 ax = 0x0300;
  asm volatile("int $0x10" : "=d"(dx), "=c"(cx), "+a"(ax) : "b"(0) : "cc");
}

// INT 10h AH=02h: moves the cursor of page 0.
inline void set_cursor_position(u8 column, u8 row) {
  u16 ax = 0x0200;
  asm volatile("int $0x10" : "+a"(ax) : "b"(0), "d"(static_cast<u16>(column | (row << 8))) : "cc");
}

// INT 10h AH=01h: the cursor's start and end lines (2000h hides it).
inline void set_cursor_shape(u16 shape) {
  u16 ax = 0x0100;
  asm volatile("int $0x10" : "+a"(ax) : "c"(shape) : "cc");
}

// INT 16h AH=01h: a key is waiting.
inline bool bios_key_waiting() {
  u16 ax = 0x0100;
  bool none;
  asm volatile("int $0x16" : "+a"(ax), "=@ccz"(none));
  return !none;
}

// INT 16h AH=00h: the next key, scan code in the high byte.
inline u16 bios_key_read() {
  u16 ax = 0x0000;
  asm volatile("int $0x16" : "+a"(ax));
  return ax;
}

// --- Memory outside the program's segment -------------------------------------

inline u16 peek_word(u16 segment, u16 offset) {
  u16 value;
  asm volatile("pushw %%es\n\tmovw %1, %%es\n\tmovw %%es:(%2), %0\n\tpopw %%es"
               : "=r"(value) : "r"(segment), "r"(static_cast<u32>(offset)) : "memory");
  return value;
}
inline void poke_word(u16 segment, u16 offset, u16 value) {
  asm volatile("pushw %%es\n\tmovw %0, %%es\n\tmovw %2, %%es:(%1)\n\tpopw %%es"
               : : "r"(segment), "r"(static_cast<u32>(offset)), "r"(value) : "memory");
}

inline u16 code_segment() {
  u16 cs;
  asm("movw %%cs, %0" : "=r"(cs));
  return cs;
}

inline void load_fs(u16 segment) { asm volatile("movw %0, %%fs" : : "r"(segment) : "memory"); }

// --- Ports and interrupts ------------------------------------------------------

inline void out_byte(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
inline u8 in_byte(u16 port) {
  u8 value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}
inline void disable_interrupts() { asm volatile("cli" : : : "memory"); }
inline void enable_interrupts() { asm volatile("sti" : : : "memory"); }

}  // namespace velda::dos

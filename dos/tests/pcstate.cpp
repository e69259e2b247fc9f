// PCSTATE.EXE: prints what a test needs to see of the PC after a program has
// run: the INT 08h vector, the cursor, the BIOS keyboard buffer, the PIT's
// rate, the BIOS tick count, KEYFEED's session record and the text screen.
//
//   PCSTATE [TICKS]     waits TICKS BIOS ticks (default 2) before it looks
#include "dos/args.h"
#include "dos/dos_calls.h"

using namespace velda;
using namespace velda::dos;

namespace {

char line[96];
u8 length = 0;

void put(char c) { line[length++] = c; }
void put_str(const char* s) {
  while (*s) put(*s++);
}
void put_hex(u16 v) {
  static const char hex[] = "0123456789ABCDEF";
  for (int shift = 12; shift >= 0; shift -= 4) put(hex[(v >> shift) & 15]);
}
void put_dec(u32 v) {
  char d[10];
  u8 n = 0;
  do {
    d[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) put(d[--n]);
}
void end_line() {
  put('\n');
  write_handle(1, line, length);
  length = 0;
}
u32 peek_dword(u16 segment, u16 offset) {
  return peek_word(segment, offset) | (static_cast<u32>(peek_word(segment, static_cast<u16>(offset + 2))) << 16);
}

const char* argv_table[3];

}  // namespace

extern "C" int dos_start() {
  // Two BIOS ticks first (or as many as the one argument asks for, to give
  // a test the time to set up something outside), so that KEYFEED's INT 1Ch
  // has seen the end of the session of the program that ran before.
  u32 wait = 2;
  if (command_line("PCSTATE", argv_table, 2) == 2) {
    wait = 0;
    for (const char* p = argv_table[1]; *p >= '0' && *p <= '9' && wait < 10000; ++p) wait = wait * 10 + static_cast<u32>(*p - '0');
  }
  u32 start = peek_dword(0x40, 0x6C);
  for (u32 spins = 0; peek_dword(0x40, 0x6C) - start < wait && spins < 0x40000000; ++spins) {
  }

  put_str("int08 ");
  put_hex(peek_word(0, 0x22));
  put(':');
  put_hex(peek_word(0, 0x20));
  end_line();

  u16 dx, cx;
  cursor_position_and_shape(dx, cx);
  put_str("cursor ");
  put_dec(dx & 0xFF);
  put(' ');
  put_dec(dx >> 8);
  put(' ');
  put_hex(cx);
  end_line();

  put_str("keys ");
  put_hex(peek_word(0x40, 0x1A));
  put(' ');
  put_hex(peek_word(0x40, 0x1C));
  end_line();

  // The largest count of PIT counter 0 seen in a while: near the divisor,
  // 65536 (read as up to FFFFh) at the BIOS rate, 23863 at 50 Hz.
  u16 largest = 0;
  for (u16 i = 0; i < 4000; ++i) {
    disable_interrupts();
    out_byte(0x43, 0x00);  // latch counter 0
    u8 low = in_byte(0x40);
    u8 high = in_byte(0x40);
    enable_interrupts();
    u16 count = static_cast<u16>(low | (high << 8));
    if (count > largest) largest = count;
  }
  put_str("pit ");
  put_dec(largest);
  end_line();

  put_str("bios ");
  put_dec(peek_dword(0x40, 0x6C));
  end_line();

  put_str("session ");
  put_dec(peek_word(0x40, 0xF0));
  put(' ');
  put_dec(peek_dword(0x40, 0xF2));
  put(' ');
  put_dec(peek_dword(0x40, 0xF6));
  put(' ');
  put_dec(peek_word(0x40, 0xFA));
  put(' ');
  put_dec(peek_word(0x40, 0xFC));
  put(' ');
  put_dec(peek_word(0x40, 0xFE));
  end_line();

  put_str("screen");
  end_line();
  for (u16 row = 0; row < 25; ++row) {
    u8 last = 0;
    for (u16 col = 0; col < 80; ++col) {
      u8 c = static_cast<u8>(peek_word(0xB800, static_cast<u16>((row * 80 + col) * 2)));
      if (c < 32 || c > 126) c = ' ';
      line[col] = static_cast<char>(c);
      if (c != ' ') last = static_cast<u8>(col + 1);
    }
    length = last;
    end_line();
  }
  return 0;
}

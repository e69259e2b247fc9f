// KEYFEED.EXE: a resident test helper that types keys into the BIOS keyboard
// buffer on a schedule, for running the player unattended.
//
//   KEYFEED SCHEDULE
//
// SCHEDULE is a text file of entries separated by blanks or line ends:
// ENTRY... [/ ENTRY...]... ENTRY is TICKS:CODE: CODE (hex, scan code in the high byte, e.g. 011B for
// Esc, 4D00 for the right arrow) is put into the buffer TICKS BIOS timer
// ticks after a session began; CODE B instead raises INT 1Bh (Ctrl-Break).
// A session begins when the INT 08h vector leaves the value it had when
// KEYFEED was started (a player has hooked the timer) and ends when it comes
// back; "/" separates the schedules of successive sessions. P:CODE puts
// CODE into the buffer at once, while KEYFEED starts: a key typed before the
// player runs.
//
// At the end of each session the intra-application area 0040:00F0h holds:
//   F0h  sessions ended so far
//   F2h  BIOS tick count (0040:006Ch) when the session began (dword)
//   F6h  BIOS tick count when it ended (dword)
//   FAh  real-time clock, minutes * 60 + seconds, when it began
//   FCh  the same when it ended
//   FEh  INT 1Ch calls during the session
#include "dos/args.h"
#include "dos/dos_calls.h"
#include "core/types.h"

using namespace velda;
using namespace velda::dos;

extern "C" {
FarPtr keyfeed_previous = {0, 0};
void keyfeed_stub();
void keyfeed_tick();
extern char __paragraphs;
}

namespace {

const u16 bios_data = 0x40;
const u16 code_break = 0xFFFF;
const u16 code_session_end = 0xFFFE;

struct Entry {
  u16 ticks;
  u16 code;
};
const u8 max_entries = 48;
Entry schedule[max_entries];
u8 entry_count = 0;
u8 next_entry = 0;

FarPtr idle_vector = {0, 0};
bool in_session = false;
u16 session_ticks = 0;
u16 sessions = 0;
u32 begin_bios = 0;
u16 begin_rtc = 0;

u32 bios_ticks() {
  return peek_word(bios_data, 0x6C) | (static_cast<u32>(peek_word(bios_data, 0x6E)) << 16);
}

u8 rtc_read(u8 reg) {
  out_byte(0x70, reg);
  u8 bcd = in_byte(0x71);
  return static_cast<u8>((bcd >> 4) * 10 + (bcd & 15));
}

u16 rtc_now() { return static_cast<u16>(rtc_read(2) * 60 + rtc_read(0)); }

FarPtr timer_vector() {
  FarPtr v = {peek_word(0, 0x20), peek_word(0, 0x22)};
  return v;
}

void type_key(u16 code) {
  u16 start = peek_word(bios_data, 0x80);
  u16 end = peek_word(bios_data, 0x82);
  u16 head = peek_word(bios_data, 0x1A);
  u16 tail = peek_word(bios_data, 0x1C);
  u16 next = static_cast<u16>(tail + 2);
  if (next >= end) next = start;
  if (next == head) return;  // full
  poke_word(bios_data, tail, code);
  poke_word(bios_data, 0x1C, next);
}

bool parse_hex(const char* p, u16& value) {
  u16 v = 0;
  if (!*p) return false;
  for (; *p; ++p) {
    u8 d;
    if (*p >= '0' && *p <= '9') d = static_cast<u8>(*p - '0');
    else if (*p >= 'A' && *p <= 'F') d = static_cast<u8>(*p - 'A' + 10);
    else if (*p >= 'a' && *p <= 'f') d = static_cast<u8>(*p - 'a' + 10);
    else return false;
    v = static_cast<u16>(v * 16 + d);
  }
  value = v;
  return true;
}

bool parse_entry(const char* p) {
  if (entry_count == max_entries) return false;
  Entry e;
  if (p[0] == '/' && !p[1]) {
    e.ticks = 0;
    e.code = code_session_end;
  } else {
    u16 t = 0;
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') t = static_cast<u16>(t * 10 + (*p++ - '0'));
    if (*p++ != ':') return false;
    e.ticks = t;
    if ((p[0] == 'B' || p[0] == 'b') && !p[1]) e.code = code_break;
    else if (!parse_hex(p, e.code)) return false;
  }
  schedule[entry_count++] = e;
  return true;
}

const int max_args = 4;
const char* argv_table[max_args + 1];
char schedule_text[1024];

int fail(const char* what, const char* detail) {
  put_text("keyfeed: ");
  put_text(what);
  put_text(detail);
  put_text("\r\n");
  return 2;
}

}  // namespace

extern "C" void keyfeed_tick() {
  FarPtr v = timer_vector();
  if (!in_session) {
    if (v == idle_vector) return;
    in_session = true;
    session_ticks = 0;
    begin_bios = bios_ticks();
    begin_rtc = rtc_now();
    return;
  }
  if (v == idle_vector) {
    in_session = false;
    ++sessions;
    u32 end = bios_ticks();
    poke_word(bios_data, 0xF0, sessions);
    poke_word(bios_data, 0xF2, static_cast<u16>(begin_bios));
    poke_word(bios_data, 0xF4, static_cast<u16>(begin_bios >> 16));
    poke_word(bios_data, 0xF6, static_cast<u16>(end));
    poke_word(bios_data, 0xF8, static_cast<u16>(end >> 16));
    poke_word(bios_data, 0xFA, begin_rtc);
    poke_word(bios_data, 0xFC, rtc_now());
    poke_word(bios_data, 0xFE, session_ticks);
    // Skip what is left of this session's schedule.
    while (next_entry < entry_count && schedule[next_entry].code != code_session_end) ++next_entry;
    if (next_entry < entry_count) ++next_entry;
    return;
  }
  ++session_ticks;
  while (next_entry < entry_count && schedule[next_entry].code != code_session_end &&
         schedule[next_entry].ticks <= session_ticks) {
    u16 code = schedule[next_entry++].code;
    if (code == code_break) asm volatile("int $0x1B" : : : "memory");
    else type_key(code);
  }
}

extern "C" int dos_start() {
  int argc = command_line("KEYFEED", argv_table, max_args);
  if (argc != 2) return fail("usage: KEYFEED SCHEDULE", "");
  s32 file = open_file(argv_table[1], 0);
  if (file < 0) return fail("cannot open ", argv_table[1]);
  s32 n = read_far(static_cast<u16>(file), code_segment(),
                   static_cast<u16>(reinterpret_cast<u32>(schedule_text)), sizeof schedule_text - 1);
  close_file(static_cast<u16>(file));
  if (n < 0 || n == sizeof schedule_text - 1) return fail("cannot read ", argv_table[1]);
  schedule_text[n] = 0;
  char* p = schedule_text;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    if (!*p) break;
    char* word = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') ++p;
    if (*p) *p++ = 0;
    if ((word[0] == 'P' || word[0] == 'p') && word[1] == ':') {
      u16 code;
      if (!parse_hex(word + 2, code)) return fail("bad entry: ", word);
      type_key(code);
      continue;
    }
    if (!parse_entry(word))
      return fail("bad entry (expected TICKS:HEXCODE, TICKS:B, P:HEXCODE or /): ", word);
  }
  for (u16 o = 0xF0; o < 0x100; o += 2) poke_word(bios_data, o, 0);
  idle_vector = timer_vector();
  get_vector(0x1C, keyfeed_previous.offset, keyfeed_previous.segment);
  set_vector(0x1C, static_cast<u16>(reinterpret_cast<u32>(&keyfeed_stub)), code_segment());
  // Stay resident: the whole program, stacks included.
  u16 paragraphs = static_cast<u16>(reinterpret_cast<u32>(&__paragraphs));
  asm volatile("int $0x21" : : "a"(static_cast<u16>(0x3100)), "d"(paragraphs));
  return 0;
}

// VREGLOG.EXE: the player core on DOS with its OPL2 writes recorded instead
// of sent to the ports, for comparing the real-mode build with the host's.
//
//   VREGLOG MODULE TICKS OUTFILE [KEYS]
//
// Loads MODULE as VELDA does, runs TICKS player ticks without the timer (one
// timer_isr per tick) and writes every register write as "<tick> <reg>
// <value>" (decimal tick, two lower-case hex digits each), tick 0 for the
// writes made while loading. KEYS is a list TICK:ACTION,... (plus, minus,
// left, right, esc), each applied after tick TICK. The output file is
// deleted again when anything fails.
#include "dos/args.h"
#include "dos/dos_calls.h"
#include "dos/system.h"

namespace velda::dos {
namespace {

// Buffered text writer for the register log. The first failure sticks in failed_ and only finish()
// reports it, so record() can be called from deep inside the player without a result to check.
class RegisterFile {
 public:
  bool create(const char* name) {
    // Only the pointer is kept, so the name must stay valid until finish() or discard() has run.
    name_ = name;
    handle_ = create_file(name);
    return handle_ >= 0;
  }
  void record(u32 tick, u8 reg, u8 value) {
    // A record takes at most 17 bytes (10 tick digits, two spaces, four hex digits, newline). At
    // most 16360 bytes are in use after this test, so it always fits.
    if (length_ > sizeof buffer_ - 24) flush();
    put_decimal(tick);
    buffer_[length_++] = ' ';
    put_hex(reg);
    buffer_[length_++] = ' ';
    put_hex(value);
    buffer_[length_++] = '\n';
  }
  void flush() {
    // After a failure the text is dropped, but the length is still reset, or later records would
    // run past the buffer.
    if (length_ && !failed_) {
      s32 n = write_handle(static_cast<u16>(handle_), buffer_, length_);
      // A short count is a failure too, as on a full disk.
      if (n != length_) failed_ = true;
    }
    length_ = 0;
  }
  // Flushes and closes; on failure the file is removed.
  bool finish() {
    flush();
    if (!close_file(static_cast<u16>(handle_))) failed_ = true;
    if (failed_) delete_file(name_);
    return !failed_;
  }
  // Drops the buffered text unwritten; for a module refused after the file was created.
  void discard() {
    close_file(static_cast<u16>(handle_));
    delete_file(name_);
  }

 private:
  void put_decimal(u32 v) {
    char digits[10];
    u8 n = 0;
    // Digits come out lowest first and are copied back reversed; testing at the end makes 0 print
    // as "0".
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) buffer_[length_++] = digits[--n];
  }
  void put_hex(u8 v) {
    static const char hex[] = "0123456789abcdef";
    buffer_[length_++] = hex[v >> 4];
    buffer_[length_++] = hex[v & 15];
  }

  const char* name_ = nullptr;
  s32 handle_ = -1;
  static char buffer_[16384];
  u16 length_ = 0;
  bool failed_ = false;
};

char RegisterFile::buffer_[16384];
RegisterFile log_file;
u32 current_tick = 0;

Machine machine;  // dos/recording_machine.h
DosSystem dos_system;
Player player(machine);

// The order must match names[] in parse_keys, whose index is cast to Action.
enum Action : u8 { act_plus, act_minus, act_left, act_right, act_esc };
struct KeyAction {
  u32 tick;
  Action action;
};
const u8 max_keys = 32;
// Sorted by tick, equal ticks in the order given; run() walks it once from the front.
KeyAction keys[max_keys];
u8 key_count = 0;

// True when the n characters at a are the whole of b. The final test refuses prefixes: "plu" fails
// because b[3] is 's'.
bool same(const char* a, const char* b, u16 n) {
  for (u16 i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return b[n] == 0;
}

// Leaves p on the first character after the digits, for the caller to check.
bool parse_number(const char*& p, u32& value) {
  if (*p < '0' || *p > '9') return false;
  u32 v = 0;
  while (*p >= '0' && *p <= '9') {
    u32 next = v * 10 + static_cast<u32>(*p - '0');
    // Catches 32-bit overflow: for 4294967296, v is 429496729 and next wraps to 0, and 0 / 10 is
    // not v.
    if (next / 10 != v) return false;
    v = next;
    ++p;
  }
  value = v;
  return true;
}

bool parse_keys(const char* p) {
  static const char* const names[] = {"plus", "minus", "left", "right", "esc"};
  while (*p) {
    KeyAction k;
    if (!parse_number(p, k.tick) || *p++ != ':') return false;
    const char* word = p;
    while (*p && *p != ',') ++p;
    u16 n = static_cast<u16>(p - word);
    u8 a = 0;
    while (a < 5 && !same(word, names[a], n)) ++a;
    if (a == 5 || key_count == max_keys) return false;
    k.action = static_cast<Action>(a);
    // Stable insertion by tick.
    u8 i = key_count++;
    // Strictly greater, so equal ticks keep their order: "5:esc,2:plus,5:left" becomes 2:plus,
    // 5:esc, 5:left.
    while (i > 0 && keys[i - 1].tick > k.tick) {
      keys[i] = keys[i - 1];
      --i;
    }
    keys[i] = k;
    if (*p == ',') {
      ++p;
      // A trailing comma is an error.
      if (!*p) return false;
    }
  }
  return true;
}

u8 user_volume = 64;
bool stopped = false;

void apply(Action action) {
  switch (action) {
    case act_plus:
      if (user_volume < 64) ++user_volume;
      player.player_set_volume(user_volume);
      break;
    case act_minus:
      if (user_volume > 0) --user_volume;
      player.player_set_volume(user_volume);
      break;
    case act_left:
      player.player_prev_order();
      break;
    case act_right:
      player.player_next_order();
      break;
    case act_esc:
      player.player_stop();
      stopped = true;
      break;
  }
}

int fail(const char* what, const char* name) {
  put_text("vreglog: ");
  if (name) {
    put_text(name);
    put_text(": ");
  }
  put_text(what);
  put_text("\r\n");
  return 1;
}

const int max_args = 8;
const char* argv_table[max_args + 1];

int run() {
  int argc = command_line("VREGLOG", argv_table, max_args);
  if (argc != 4 && argc != 5) {
    put_text("usage: VREGLOG MODULE TICKS OUTFILE [TICK:ACTION,...]\r\n");
    return 2;
  }
  const char* module = argv_table[1];
  const char* ticks_text = argv_table[2];
  u32 ticks = 0;
  // parse_number has moved ticks_text past the digits, so anything left there, as in "12x", is
  // refused.
  if (!parse_number(ticks_text, ticks) || *ticks_text) return fail("bad tick count", argv_table[2]);
  if (argc == 5 && !parse_keys(argv_table[4]))
    return fail("bad key actions (expected TICK:ACTION,... with plus, minus, left, right, esc)", argv_table[4]);

  u32 size = dos_system.file_size(module);
  if (size == 0) return fail("cannot open file", module);
  if (!dos_system.block_alloc(size)) return fail("cannot allocate the module block", module);
  if (!dos_system.file_open(module)) return fail("cannot open file", module);
  // The engine's positions are 16 bits wide, so it reads nothing past 65536 bytes.
  u32 wanted = size < 0x10000 ? size : 0x10000;
  u32 got = dos_system.file_read(wanted);
  dos_system.file_close();
  if (got != wanted) return fail("cannot read file", module);

  // Must precede player_start, whose loading already writes registers into the log.
  if (!log_file.create(argv_table[3])) return fail("cannot create", argv_table[3]);
  LoadResult result = player.player_start(dos_system.block_image(), got);
  if (result != load_accepted) {
    log_file.discard();
    return fail(module_reason_text(result), module);
  }
  u8 next = 0;
  while (next < key_count && keys[next].tick == 0 && !stopped) apply(keys[next++].action);
  for (u32 t = 1; t <= ticks && !stopped; ++t) {
    // Set before timer_isr so that its writes, and those of the actions applied after it, carry
    // this tick.
    current_tick = t;
    player.timer_isr();
    while (next < key_count && keys[next].tick == t && !stopped) apply(keys[next++].action);
  }
  if (!log_file.finish()) return fail("write error", argv_table[3]);
  dos_system.block_free();
  return 0;
}

}  // namespace

void record_opl_write(u8 reg, u8 value) { log_file.record(current_tick, reg, value); }

}  // namespace velda::dos

extern "C" int dos_start() { return velda::dos::run(); }

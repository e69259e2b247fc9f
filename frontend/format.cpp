// A small formatted output for the front end: "%s", "%d" (16-bit signed),
// "%ld" (32-bit signed) and "%%", written to the system in pieces.
#include <stdarg.h>

#include "frontend/system.h"

namespace velda {

namespace {

// Gathers characters and passes them on in blocks of up to 320; the destructor sends the rest, so
// a print call's text has been handed over before the call returns.
class Out {
 public:
  Out(System& system, bool status) : system_(system), status_(status) {}
  ~Out() { flush(); }
  void put(char c) {
    // Flushing before the store keeps the index inside the buffer.
    if (length_ == sizeof buffer_) flush();
    buffer_[length_++] = c;
  }
  void flush() {
    if (length_ && status_) system_.write_status(buffer_, length_);
    else if (length_) system_.write(buffer_, length_);
    length_ = 0;
  }

 private:
  System& system_;
  bool status_;
  char buffer_[320];
  u16 length_ = 0;
};

void put_decimal(Out& out, s32 value) {
  char digits[11];
  u8 n = 0;
  // Negated as unsigned because s32 cannot hold the result for its lowest value: -2147483648 gives
  // 2147483648.
  u32 magnitude = value < 0 ? 0u - static_cast<u32>(value) : static_cast<u32>(value);
  // Runs at least once, so 0 prints "0"; digits come lowest first and are put out in reverse.
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  if (value < 0) out.put('-');
  while (n) out.put(digits[--n]);
}

}  // namespace

static void print_args(System& system, bool status, const char* format, va_list args) {
  Out out(system, status);
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      out.put(*p);
      continue;
    }
    ++p;
    if (*p == 's') {
      for (const char* s = va_arg(args, const char*); *s; ++s) out.put(*s);
    } else if (*p == 'd') {
      // Just the low 16 bits count: an argument of 65535 prints as -1.
      put_decimal(out, static_cast<s16>(va_arg(args, int)));
    } else if (*p == 'l' && p[1] == 'd') {
      ++p;
      put_decimal(out, static_cast<s32>(va_arg(args, long)));
    } else if (*p == '%') {
      out.put('%');
    } else {
      // A format ending in a lone '%' stops here, before the loop's increment would step past the
      // terminator.
      if (!*p) break;
      out.put('%');
      out.put(*p);
    }
  }
}

void print_format(System& system, const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_args(system, false, format, args);
  va_end(args);
}

void print_status(System& system, const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_args(system, true, format, args);
  va_end(args);
}

}  // namespace velda

// The native chip log: one write per line, "<sample> <reg> <value>" with the
// sample in decimal and register and value in hexadecimal (one or two
// digits), fields separated by spaces or tabs; an optional last line
// "end <samples>" gives the length. Blank lines (and CR before LF) are
// ignored. Without an "end" line the stream ends at its last write.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "output/chiplog.h"

namespace velda::output {

namespace {

// A cursor over one line: p moves forward, e is one past the last character. The text is not
// NUL-terminated, so each read of *p must first check p against e.
struct LineParser {
  const char* p;
  const char* e;
  size_t line;

  [[noreturn]] void fail(const std::string& what) const {
    throw Error("chip log line " + std::to_string(line) + ": " + what);
  }
  bool at_end() const { return p == e; }
  // Returns whether it skipped anything, which lets callers insist on a separator between fields.
  bool spaces() {
    const char* s = p;
    while (p < e && (*p == ' ' || *p == '\t')) ++p;
    return p > s;
  }
  uint64_t decimal(const char* what) {
    if (p == e || *p < '0' || *p > '9') fail(std::string("expected ") + what + " (decimal)");
    uint64_t v = 0;
    while (p < e && *p >= '0' && *p <= '9') {
      unsigned dgt = unsigned(*p - '0');
      // Tests before multiplying, so v never wraps. With v = 1844674407370955161 a next digit 5
      // gives exactly UINT64_MAX and passes, while 6 fails.
      if (v > (UINT64_MAX - dgt) / 10) fail(std::string(what) + " is too large");
      v = v * 10 + dgt;
      ++p;
    }
    return v;
  }
  uint8_t byte(const char* what) {
    unsigned v = 0;
    int n = 0;
    for (; p < e; ++p, ++n) {
      char c = *p;
      unsigned dgt;
      if (c >= '0' && c <= '9') dgt = unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') dgt = unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') dgt = unsigned(c - 'A' + 10);
      else break;
      v = v * 16 + dgt;
      // n counts the digits before this one, so the third digit fails even after leading zeros:
      // "7f" gives 7 * 16 + 15 = 127, "07f" is an error.
      if (n >= 2) fail(std::string(what) + " has more than two hex digits");
    }
    if (n == 0) fail(std::string("expected ") + what + " (hex)");
    return uint8_t(v);
  }
  void end_of_line() {
    spaces();
    // Quotes at most 20 characters, which keeps the message short on a long line.
    if (!at_end()) fail("unexpected text \"" + std::string(p, size_t(std::min<ptrdiff_t>(e - p, 20))) + "\"");
  }
};

}  // namespace

// Splits the buffer into lines and parses each in place. Samples may repeat but not decrease, and
// writes at the same sample keep their file order. Empty input gives no writes and length 0.
ChipLog read_native_log(const uint8_t* data, size_t size) {
  ChipLog log;
  const char* s = reinterpret_cast<const char*>(data);
  const char* end = s + size;
  size_t line = 0;
  bool have_end = false;
  uint64_t last = 0;
  while (s < end) {
    ++line;
    const char* nl = s;
    while (nl < end && *nl != '\n') ++nl;
    const char* le = nl;
    if (le > s && le[-1] == '\r') --le;
    LineParser lp{s, le, line};
    // Moves on to the next line before any `continue` below can be reached; a last line without LF
    // ends at `end`.
    s = nl < end ? nl + 1 : end;
    lp.spaces();
    if (lp.at_end()) continue;
    // Checked after blank lines are skipped, so those may still follow the "end" line.
    if (have_end) lp.fail("text after the \"end\" line");
    for (const char* q = lp.p; q < le; ++q)
      if (*q == '\0') lp.fail("contains a NUL byte");
    if (le - lp.p >= 3 && lp.p[0] == 'e' && lp.p[1] == 'n' && lp.p[2] == 'd') {
      lp.p += 3;
      // Rejects both a bare "end" and words such as "ending".
      if (!lp.spaces()) lp.fail("expected a space after \"end\"");
      uint64_t total = lp.decimal("length");
      lp.end_of_line();
      // A length equal to the last write's sample is accepted, matching what a log without an
      // "end" line gets.
      if (total < last)
        lp.fail("length " + std::to_string(total) + " is before the last write at " + std::to_string(last));
      log.total_samples = total;
      have_end = true;
      continue;
    }
    uint64_t sample = lp.decimal("sample");
    if (!lp.spaces()) lp.fail(lp.at_end() ? "expected register (hex)" : "expected a space after the sample");
    uint8_t reg = lp.byte("register");
    if (!lp.spaces()) lp.fail(lp.at_end() ? "expected value (hex)" : "expected a space after the register");
    uint8_t value = lp.byte("value");
    lp.end_of_line();
    if (sample < last)
      lp.fail("sample " + std::to_string(sample) + " is before the previous write at " + std::to_string(last));
    last = sample;
    log.writes.push_back(ChipWrite{sample, reg, value});
  }
  if (!have_end) log.total_samples = last;
  return log;
}

std::vector<uint8_t> encode_native_log(const ChipLog& log) {
  validate(log);
  std::vector<uint8_t> out;
  // 16 bytes a line is only an estimate; the vector grows if sample numbers are long.
  out.reserve(log.writes.size() * 16 + 32);
  char buf[64];
  for (const ChipWrite& w : log.writes) {
    // Sample 480, register 0x0a and value 0xff become "480 0a ff".
    int n = std::snprintf(buf, sizeof buf, "%" PRIu64 " %02x %02x\n", w.sample, w.reg, w.value);
    out.insert(out.end(), buf, buf + n);
  }
  // Written even when the length equals the last sample, so read_native_log() restores any silence
  // after the last write.
  int n = std::snprintf(buf, sizeof buf, "end %" PRIu64 "\n", log.total_samples);
  out.insert(out.end(), buf, buf + n);
  return out;
}

}  // namespace velda::output

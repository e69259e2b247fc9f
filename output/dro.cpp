// DOSBox raw OPL capture ("DRO"), versions 0.1 (read) and 2.0 (read/write).
//
// Version 0.1:
//   00h "DBRAWOPL"  08h u16 major 0, u16 minor 1  0Ch u32 length in ms
//   10h u32 data length in bytes  14h u32 hardware (0 OPL2, 1 OPL3, 2 dual OPL2)
//   18h data. Early captures stored the hardware type as one byte, so their
//   data starts at 15h; such files are recognised by a non-zero byte in
//   15h..17h.
//   Data codes: 00h nn = wait nn+1 ms; 01h nnnn = wait nnnn+1 ms; 02h/03h =
//   select the low/high chip; 04h rr vv = write (escape for registers 00h-04h);
//   anything else rr vv = write.
// Version 2.0:
//   00h "DBRAWOPL"  08h u16 major 2, u16 minor 0  0Ch u32 number of pairs
//   10h u32 length in ms  14h u8 hardware (0 OPL2, 1 dual OPL2, 2 OPL3)
//   15h u8 format (0 = interleaved)  16h u8 compression (0 = none)
//   17h u8 short delay code  18h u8 long delay code  19h u8 codemap length
//   1Ah codemap[length], then the pairs: (short, n) = wait n+1 ms;
//   (long, n) = wait (n+1)*256 ms; otherwise code bit 7 = high chip/bank,
//   bits 0-6 index the codemap for the register.
//
// Writes to the high chip or bank are not OPL2 writes: the reader drops them
// and notes it once in ChipLog::warnings.
#include <algorithm>
#include <cstring>

#include "output/bytes.h"
#include "output/chiplog.h"

namespace velda::output {

using detail::le16;
using detail::le32;
using detail::put16;
using detail::put32;
using detail::put8;

namespace {

Error dro_error(const std::string& what) { return Error("DRO: " + what); }

struct DroState {
  ChipLog log;
  uint64_t ms = 0;
  bool high_warned = false;
  void wait(uint64_t n) { ms += n; }
  void write(bool high, uint8_t reg, uint8_t value) {
    if (high) {
      if (!high_warned) log.warnings.push_back("DRO: writes to the second chip or OPL3 high bank were dropped");
      high_warned = true;
      return;
    }
    log.writes.push_back(ChipWrite{ms_to_chip(ms), reg, value});
  }
  ChipLog finish(uint64_t header_ms) {
    if (header_ms != ms)
      log.warnings.push_back("DRO: header gives " + std::to_string(header_ms) + " ms, the data " +
                             std::to_string(ms) + " ms");
    log.total_samples = ms_to_chip(std::max(ms, header_ms));
    return std::move(log);
  }
};

ChipLog read_v1(const uint8_t* d, size_t size) {
  if (size < 0x18) throw dro_error("version 0.1 header is truncated");
  uint32_t length_ms = le32(d + 0x0C);
  uint32_t length_bytes = le32(d + 0x10);
  size_t start = 0x18;
  uint32_t hw = le32(d + 0x14);
  if (d[0x15] | d[0x16] | d[0x17]) {  // one-byte hardware field
    start = 0x15;
    hw = d[0x14];
  }
  if (hw > 2) throw dro_error("unknown hardware type " + std::to_string(hw));
  if (length_bytes > size - start)
    throw dro_error("data is truncated: header gives " + std::to_string(length_bytes) + " bytes, file has " +
                    std::to_string(size - start));
  DroState st;
  const uint8_t* p = d + start;
  size_t n = length_bytes, i = 0;
  bool high = false;
  auto need = [&](size_t k) {
    if (n - i < k) throw dro_error("data ends inside a command at offset " + detail::hex(start + i, 4));
  };
  while (i < n) {
    uint8_t c = p[i];
    switch (c) {
      case 0x00: need(2); st.wait(uint64_t(p[i + 1]) + 1); i += 2; break;
      case 0x01: need(3); st.wait(uint64_t(le16(p + i + 1)) + 1); i += 3; break;
      case 0x02: high = false; i += 1; break;
      case 0x03: high = true; i += 1; break;
      case 0x04: need(3); st.write(high, p[i + 1], p[i + 2]); i += 3; break;
      default: need(2); st.write(high, c, p[i + 1]); i += 2; break;
    }
  }
  return st.finish(length_ms);
}

ChipLog read_v2(const uint8_t* d, size_t size) {
  if (size < 0x1A) throw dro_error("version 2.0 header is truncated");
  uint32_t pairs = le32(d + 0x0C);
  uint32_t length_ms = le32(d + 0x10);
  uint8_t hw = d[0x14], format = d[0x15], compression = d[0x16];
  uint8_t short_code = d[0x17], long_code = d[0x18], map_len = d[0x19];
  if (hw > 2) throw dro_error("unknown hardware type " + std::to_string(hw));
  if (format != 0) throw dro_error("unknown data arrangement " + std::to_string(format));
  if (compression != 0) throw dro_error("compressed data is not supported");
  if (map_len > 128) throw dro_error("codemap has " + std::to_string(map_len) + " entries, at most 128 allowed");
  if (short_code == long_code) throw dro_error("short and long delay codes are the same");
  size_t start = 0x1A + size_t(map_len);
  if (start > size) throw dro_error("codemap is truncated");
  const uint8_t* map = d + 0x1A;
  if (uint64_t(pairs) * 2 > size - start)
    throw dro_error("data is truncated: header gives " + std::to_string(pairs) + " pairs, file has room for " +
                    std::to_string((size - start) / 2));
  DroState st;
  const uint8_t* p = d + start;
  for (uint32_t k = 0; k < pairs; ++k) {
    uint8_t code = p[2 * k], value = p[2 * k + 1];
    if (code == short_code) {
      st.wait(uint64_t(value) + 1);
    } else if (code == long_code) {
      st.wait((uint64_t(value) + 1) * 256);
    } else {
      uint8_t index = code & 0x7F;
      if (index >= map_len)
        throw dro_error("code " + detail::hex(code) + " in pair " + std::to_string(k) + " is not in the codemap");
      st.write((code & 0x80) != 0, map[index], value);
    }
  }
  return st.finish(length_ms);
}

}  // namespace

ChipLog read_dro(const uint8_t* d, size_t size) {
  if (size < 12 || std::memcmp(d, "DBRAWOPL", 8) != 0) throw dro_error("no \"DBRAWOPL\" signature");
  uint16_t major = le16(d + 8), minor = le16(d + 10);
  if (major == 0 && minor == 1) return read_v1(d, size);
  if (major == 2 && minor == 0) return read_v2(d, size);
  throw dro_error("unsupported version " + std::to_string(major) + "." + std::to_string(minor));
}

std::vector<uint8_t> encode_dro(const ChipLog& log) {
  validate(log);
  // The codemap: every register written, in ascending order. Codes 0..n-1
  // select registers; n and n+1 are the short and long delay codes.
  bool used[256] = {};
  for (const ChipWrite& w : log.writes) used[w.reg] = true;
  std::vector<uint8_t> map;
  uint8_t code_of[256] = {};
  for (int r = 0; r < 256; ++r)
    if (used[r]) {
      code_of[r] = uint8_t(map.size());
      map.push_back(uint8_t(r));
    }
  if (map.size() > 126)
    throw Error("DRO: " + std::to_string(map.size()) + " distinct registers written; the codemap holds 126");
  const uint8_t short_code = uint8_t(map.size()), long_code = uint8_t(map.size() + 1);

  std::vector<uint8_t> data;
  uint64_t pairs = 0;
  auto pair = [&](uint8_t a, uint8_t b) {
    data.push_back(a);
    data.push_back(b);
    ++pairs;
  };
  auto wait = [&](uint64_t ms) {
    while (ms >= 256) {
      uint64_t blocks = std::min<uint64_t>(ms / 256, 256);
      pair(long_code, uint8_t(blocks - 1));
      ms -= blocks * 256;
    }
    if (ms > 0) pair(short_code, uint8_t(ms - 1));
  };
  // Delays come from the rounded millisecond position of each write, so the
  // rounding never accumulates.
  uint64_t now = 0;
  for (const ChipWrite& w : log.writes) {
    uint64_t at = chip_to_ms(w.sample);
    wait(at - now);
    now = at;
    pair(code_of[w.reg], w.value);
  }
  uint64_t total_ms = chip_to_ms(log.total_samples);
  wait(total_ms - now);
  if (total_ms > UINT32_MAX || pairs > UINT32_MAX) throw Error("DRO: stream is too long for the format");

  std::vector<uint8_t> v;
  detail::put_text(v, "DBRAWOPL");
  put16(v, 2);
  put16(v, 0);
  put32(v, uint32_t(pairs));
  put32(v, uint32_t(total_ms));
  put8(v, 0);  // OPL2
  put8(v, 0);  // commands and data interleaved
  put8(v, 0);  // no compression
  put8(v, short_code);
  put8(v, long_code);
  put8(v, uint8_t(map.size()));
  v.insert(v.end(), map.begin(), map.end());
  v.insert(v.end(), data.begin(), data.end());
  return v;
}

}  // namespace velda::output

// VGM reader and writer (YM3812 only).
//
// Header fields used (offsets in bytes, all little-endian 32-bit):
//   00h "Vgm "   04h EOF offset (relative)   08h version (BCD)
//   14h GD3 offset (relative)   18h total samples   1Ch loop offset (relative)
//   20h loop samples   34h data offset (relative; 0 before 1.50 means 40h)
//   50h YM3812 clock (1.51+; bit 31 set means a second chip)
// Header fields that lie at or past the start of the data read as zero.
#include <cstring>

#include "output/bytes.h"
#include "output/chiplog.h"

namespace velda::output {

using detail::hex;
using detail::le16;
using detail::le32;
using detail::put16;
using detail::put32;
using detail::put8;
using detail::set32;

namespace {

constexpr uint32_t kVgmVersion = 0x151;
constexpr size_t kHeaderSize = 0x80;
constexpr uint8_t kCmdYm3812 = 0x5A;
constexpr uint8_t kCmdYm3812Second = 0xAA;
constexpr uint8_t kCmdEnd = 0x66;

Error vgm_error(const std::string& what) { return Error("VGM: " + what); }

// Length in bytes of the command at d[0..avail), including the command byte.
// Returns 0 for a command this format does not define.
size_t command_length(const uint8_t* d, size_t avail) {
  uint8_t c = d[0];
  if (c >= 0x30 && c <= 0x3F) return 2;
  if (c >= 0x40 && c <= 0x4E) return 3;
  if (c == 0x4F || c == 0x50) return 2;
  if (c >= 0x51 && c <= 0x5F) return 3;
  if (c == 0x61) return 3;
  if (c == 0x62 || c == 0x63 || c == 0x66) return 1;
  if (c == 0x67) {
    // 67h 66h tt ssssssss data[ss]; bit 31 of the size marks the second chip.
    if (avail < 7) return 7;  // caller reports truncation
    uint64_t sz = le32(d + 3) & 0x7FFFFFFFu;
    return size_t(7 + sz);
  }
  if (c == 0x68) return 12;  // 68h 66h cc oooooo dddddd ssssss
  if (c >= 0x70 && c <= 0x8F) return 1;
  switch (c) {
    case 0x90: return 5;
    case 0x91: return 5;
    case 0x92: return 6;
    case 0x93: return 11;
    case 0x94: return 2;
    case 0x95: return 5;
    default: break;
  }
  if (c >= 0xA0 && c <= 0xBF) return 3;
  if (c >= 0xC0 && c <= 0xDF) return 4;
  if (c >= 0xE0) return 5;
  return 0;
}

// Samples of waiting a command carries (0 for most).
uint32_t command_wait(const uint8_t* d) {
  uint8_t c = d[0];
  if (c == 0x61) return le16(d + 1);
  if (c == 0x62) return 735;
  if (c == 0x63) return 882;
  if (c >= 0x70 && c <= 0x7F) return uint32_t(c & 0x0F) + 1;
  if (c >= 0x80 && c <= 0x8F) return uint32_t(c & 0x0F);  // YM2612 DAC write, then wait
  return 0;
}

void put_utf16(std::vector<uint8_t>& v, uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    put16(v, uint16_t(0xD800 + (cp >> 10)));
    put16(v, uint16_t(0xDC00 + (cp & 0x3FF)));
  } else {
    put16(v, uint16_t(cp));
  }
}

// UTF-8 to null-terminated UTF-16LE; malformed sequences become U+FFFD.
void put_gd3_string(std::vector<uint8_t>& v, const std::string& s) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    uint8_t c = p[i];
    uint32_t cp;
    size_t len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
    else { put_utf16(v, 0xFFFD); ++i; continue; }
    bool ok = i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    static const uint32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      put_utf16(v, 0xFFFD);
      ++i;
      continue;
    }
    if (cp == 0) cp = 0xFFFD;  // a NUL would end the string early
    put_utf16(v, cp);
    i += len;
  }
  put16(v, 0);
}

void append_utf8(std::string& s, uint32_t cp) {
  if (cp < 0x80) s += char(cp);
  else if (cp < 0x800) { s += char(0xC0 | (cp >> 6)); s += char(0x80 | (cp & 0x3F)); }
  else if (cp < 0x10000) {
    s += char(0xE0 | (cp >> 12)); s += char(0x80 | ((cp >> 6) & 0x3F)); s += char(0x80 | (cp & 0x3F));
  } else {
    s += char(0xF0 | (cp >> 18)); s += char(0x80 | ((cp >> 12) & 0x3F));
    s += char(0x80 | ((cp >> 6) & 0x3F)); s += char(0x80 | (cp & 0x3F));
  }
}

// The GD3 tag's strings: the English and Japanese track, game, system and
// author names, the date, the converter and the notes. The title must be
// whole; strings after it that the tag cuts off are left empty.
std::vector<std::string> read_gd3(const uint8_t* d, size_t size, size_t at) {
  if (at > size || size - at < 12) throw vgm_error("GD3 tag at " + hex(at, 4) + " lies past the end of the file");
  if (std::memcmp(d + at, "Gd3 ", 4) != 0) throw vgm_error("GD3 offset does not point at a \"Gd3 \" tag");
  uint32_t len = le32(d + at + 8);
  size_t start = at + 12;
  if (len > size - start) throw vgm_error("GD3 tag is truncated");
  const uint8_t* p = d + start;
  size_t units = len / 2;
  std::vector<std::string> strings(11);
  size_t field = 0;
  for (size_t i = 0; i < units && field < strings.size(); ++i) {
    uint32_t u = le16(p + 2 * i);
    if (u == 0) {
      ++field;
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      uint32_t lo = le16(p + 2 * (i + 1));
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        append_utf8(strings[field], 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    append_utf8(strings[field], u);
  }
  if (field == 0) throw vgm_error("GD3 track title has no terminating zero");
  if (field < strings.size()) strings[field].clear();  // cut off
  return strings;
}

// Appends waits for `n` VGM samples using the shortest commands.
void put_wait(std::vector<uint8_t>& v, uint64_t n) {
  while (n > 0) {
    if (n <= 16) { put8(v, uint8_t(0x70 + n - 1)); return; }
    if (n == 735) { put8(v, 0x62); return; }
    if (n == 882) { put8(v, 0x63); return; }
    uint64_t step = n > 65535 ? 65535 : n;
    put8(v, 0x61);
    put16(v, uint16_t(step));
    n -= step;
  }
}

}  // namespace

ChipLog read_vgm(const uint8_t* d, size_t size) {
  if (size < 0x40) throw vgm_error("file is shorter than the 64-byte header (" + std::to_string(size) + " bytes)");
  if (std::memcmp(d, "Vgm ", 4) != 0) throw vgm_error("no \"Vgm \" ident");
  uint32_t version = le32(d + 0x08);
  uint64_t eof = uint64_t(le32(d + 0x04)) + 4;
  if (le32(d + 0x04) == 0) eof = size;
  if (eof > size) throw vgm_error("file is truncated: header says " + std::to_string(eof) + " bytes, file has " + std::to_string(size));
  uint64_t data_start = 0x40;
  if (version >= 0x150 && le32(d + 0x34) != 0) data_start = uint64_t(le32(d + 0x34)) + 0x34;
  if (data_start < 0x40 || data_start > eof)
    throw vgm_error("data offset " + hex(data_start, 4) + " lies outside the file");
  // Header fields past the start of the data are not header fields.
  auto field = [&](size_t off) -> uint32_t { return off + 4 <= data_start ? le32(d + off) : 0; };

  uint32_t clock_word = version >= 0x151 ? field(0x50) : 0;
  uint32_t clock = clock_word & 0x3FFFFFFF;
  if (clock == 0) throw vgm_error("no YM3812 in this file (its clock at 50h is zero)");

  ChipLog log;
  if (clock != kOplMasterClock)
    log.warnings.push_back("VGM: YM3812 clock is " + std::to_string(clock) + " Hz, played at " +
                           std::to_string(kOplMasterClock) + " Hz");
  uint32_t loop_rel = field(0x1C);
  uint64_t loop_at = loop_rel ? uint64_t(loop_rel) + 0x1C : 0;
  bool loop_found = false;
  uint64_t loop_vgm = 0;

  uint64_t pos = data_start, t = 0;
  bool ended = false, second_chip_warned = false;
  while (pos < eof) {
    if (loop_at && pos == loop_at) {
      loop_found = true;
      loop_vgm = t;
    }
    const uint8_t* c = d + pos;
    size_t avail = size_t(eof - pos);
    size_t len = command_length(c, avail);
    if (len == 0) throw vgm_error("unknown command " + hex(c[0]) + " at offset " + hex(pos, 4));
    if (len > avail)
      throw vgm_error("command " + hex(c[0]) + " at offset " + hex(pos, 4) + " is cut off by the end of the data");
    if (c[0] == kCmdEnd) {
      ended = true;
      break;
    }
    if (c[0] == kCmdYm3812) {
      log.writes.push_back(ChipWrite{vgm_to_chip(t), c[1], c[2]});
    } else if (c[0] == kCmdYm3812Second && !second_chip_warned) {
      log.warnings.push_back("VGM: writes to a second YM3812 were dropped");
      second_chip_warned = true;
    }
    t += command_wait(c);
    pos += len;
  }
  if (!ended) throw vgm_error("data ends without the end command (66h)");

  log.total_samples = vgm_to_chip(t);
  uint32_t header_total = field(0x18);
  if (header_total != t)
    log.warnings.push_back("VGM: header gives " + std::to_string(header_total) + " samples, the data " +
                           std::to_string(t));
  if (loop_at) {
    if (!loop_found) {
      uint32_t loop_len = field(0x20);
      if (loop_len == 0 || loop_len > t)
        throw vgm_error("loop offset " + hex(loop_at, 4) + " does not point at a command");
      loop_vgm = t - loop_len;
      log.warnings.push_back("VGM: loop offset is not on a command; loop placed by the loop length");
    }
    log.has_loop = true;
    log.loop_sample = vgm_to_chip(loop_vgm);
    if (log.loop_sample >= log.total_samples) {
      log.has_loop = false;
      log.loop_sample = 0;
      log.warnings.push_back("VGM: loop starts at the very end; played without a loop");
    }
  }

  uint32_t gd3_rel = field(0x14);
  if (gd3_rel) {
    std::vector<std::string> gd3 = read_gd3(d, size, size_t(gd3_rel) + 0x14);
    log.title = gd3[0];
    log.system = gd3[4];
    log.author = gd3[6];
    log.converter = gd3[9];
    log.notes = gd3[10];
  }
  return log;
}

std::vector<uint8_t> encode_vgm(const ChipLog& log) {
  validate(log);
  std::vector<uint8_t> v(kHeaderSize, 0);
  std::memcpy(v.data(), "Vgm ", 4);
  set32(v, 0x08, kVgmVersion);
  set32(v, 0x34, uint32_t(kHeaderSize - 0x34));
  set32(v, 0x50, uint32_t(kOplMasterClock));

  const uint64_t total = chip_to_vgm(log.total_samples);
  if (total > UINT32_MAX) throw Error("VGM: stream is too long for the format's 32-bit sample count");
  const uint64_t loop = log.has_loop ? chip_to_vgm(log.loop_sample) : 0;
  if (log.has_loop && loop >= total)
    throw Error("VGM: loop start is too close to the end to be told apart at 44100 Hz");
  bool loop_placed = false;
  uint64_t t = 0;
  auto advance = [&](uint64_t target) {
    put_wait(v, target - t);
    t = target;
  };
  // The loop offset points at the first command that belongs to the loop:
  // the first write at or after the loop sample, or the end command.
  auto place_loop = [&] {
    advance(loop);
    set32(v, 0x1C, uint32_t(v.size() - 0x1C));
    loop_placed = true;
  };
  for (const ChipWrite& w : log.writes) {
    if (log.has_loop && !loop_placed && w.sample >= log.loop_sample) place_loop();
    advance(chip_to_vgm(w.sample));
    put8(v, kCmdYm3812);
    put8(v, w.reg);
    put8(v, w.value);
  }
  if (log.has_loop && !loop_placed) place_loop();
  advance(total);
  put8(v, kCmdEnd);
  set32(v, 0x18, uint32_t(total));
  if (log.has_loop) set32(v, 0x20, uint32_t(total - loop));

  if (!log.title.empty() || !log.system.empty() || !log.converter.empty() || !log.notes.empty()) {
    set32(v, 0x14, uint32_t(v.size() - 0x14));
    std::vector<uint8_t> strings;
    const std::string* fields[11] = {&log.title, nullptr, nullptr, nullptr, &log.system, nullptr,
                                     &log.author, nullptr, nullptr, &log.converter, &log.notes};
    for (const std::string* f : fields) {
      if (f) put_gd3_string(strings, *f);
      else put16(strings, 0);
    }
    detail::put_text(v, "Gd3 ");
    put32(v, 0x100);
    put32(v, uint32_t(strings.size()));
    v.insert(v.end(), strings.begin(), strings.end());
  }
  if (v.size() > UINT32_MAX) throw Error("VGM: file would exceed 4 GiB");
  set32(v, 0x04, uint32_t(v.size() - 4));
  return v;
}

}  // namespace velda::output

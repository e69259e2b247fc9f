/*
 * Converts between time units, checks logs for consistency, and recognises input by content to
 * pass it to the matching reader. read_chip_log takes its choice from detect_format, which
 * inflates just the first bytes of a gzip stream; read_vgz then inflates it again in full, under a
 * size limit, and hands the result to read_vgm. Nothing is kept between calls.
 */
#include "output/chiplog.h"

#include <cstring>

#include "output/atomic_file.h"
#include "output/bytes.h"
#include "output/inflate.h"

namespace velda::output {

using detail::scale_round;

// One chip sample is 72 master clocks; one VGM sample is 1/44100 s.
uint64_t vgm_to_chip(uint64_t v) { return scale_round(v, kOplMasterClock, kOplClocksPerSample * kVgmRate); }
// A chip sample is shorter than a VGM sample, so a VGM time taken through vgm_to_chip and back
// here returns unchanged, short of saturation.
uint64_t chip_to_vgm(uint64_t s) { return scale_round(s, kOplClocksPerSample * kVgmRate, kOplMasterClock); }
uint64_t ms_to_chip(uint64_t ms) { return scale_round(ms, kOplMasterClock, kOplClocksPerSample * 1000); }
// 24 chip samples are 0.48 ms and give 0; 25 are 0.503 ms and give 1.
uint64_t chip_to_ms(uint64_t s) { return scale_round(s, kOplClocksPerSample * 1000, kOplMasterClock); }

void validate(const ChipLog& log) {
  uint64_t last = 0;
  for (size_t i = 0; i < log.writes.size(); ++i) {
    // Equal samples pass, so several writes may share one instant.
    if (log.writes[i].sample < last)
      throw Error("chip log write " + std::to_string(i) + " at sample " +
                  std::to_string(log.writes[i].sample) + " comes before the previous one at " +
                  std::to_string(last));
    last = log.writes[i].sample;
  }
  // After the loop, last is the largest sample, or 0 for an empty log, which therefore passes with
  // any length.
  if (log.total_samples < last)
    throw Error("chip log length " + std::to_string(log.total_samples) +
                " is shorter than its last write at sample " + std::to_string(last));
  if (log.has_loop && log.loop_sample >= log.total_samples)
    throw Error("chip log loop start " + std::to_string(log.loop_sample) +
                " is not before its end " + std::to_string(log.total_samples));
}

// ---------------------------------------------------------------- gzip

namespace {

using detail::inflate_bounded;

bool is_space(uint8_t c) { return c == ' ' || c == '\t'; }

// Cheap check of the first non-blank line of a text log.
bool looks_like_native_log(const uint8_t* d, size_t n) {
  size_t i = 0;
  // Skip blank lines.
  for (;;) {
    size_t j = i;
    while (j < n && (is_space(d[j]) || d[j] == '\r')) ++j;
    if (j < n && d[j] == '\n') {
      i = j + 1;
      continue;
    }
    // Keeps the indentation skipped too, so the line starts at its first non-blank character.
    i = j;
    break;
  }
  if (i >= n) return false;
  // The 64-byte limit keeps the copy small when binary input has no newline.
  size_t e = i;
  while (e < n && d[e] != '\n' && e - i < 64) ++e;
  std::string line(reinterpret_cast<const char*>(d + i), e - i);
  while (!line.empty() && (line.back() == '\r' || is_space(uint8_t(line.back())))) line.pop_back();
  // "<dec> <hex> <hex>" or "end <dec>"
  size_t p = 0;
  // Consumes a run of matching characters from p on; false if there were none.
  auto word = [&](auto pred) {
    size_t s = p;
    while (p < line.size() && pred(uint8_t(line[p]))) ++p;
    return p > s;
  };
  auto spaces = [&] { return word(is_space); };
  auto dec = [](uint8_t c) { return c >= '0' && c <= '9'; };
  auto hexd = [](uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (line.compare(0, 3, "end") == 0) {
    p = 3;
    return spaces() && word(dec) && p == line.size();
  }
  // The order matters, as each call moves p: for "120 20 01" it goes 3, 4, 6, 7, 9, the line's
  // length. Number ranges are not checked here.
  return word(dec) && spaces() && word(hexd) && spaces() && word(hexd) && p == line.size();
}

}  // namespace

std::vector<uint8_t> gunzip(const uint8_t* data, size_t size, size_t max_size) {
  std::vector<uint8_t> out;
  if (size < 2 || data[0] != 0x1F || data[1] != 0x8B) throw Error("gzip: not a gzip stream");
  if (!inflate_bounded(data, size, max_size, false, out))
    throw Error("gzip: data inflates to more than " + std::to_string(max_size) + " bytes");
  return out;
}

Format detect_format(const uint8_t* d, size_t n) {
  if (n >= 4 && std::memcmp(d, "RAD ", 4) == 0) return Format::Module;
  if (n >= 4 && std::memcmp(d, "Vgm ", 4) == 0) return Format::Vgm;
  if (n >= 8 && std::memcmp(d, "DBRAWOPL", 8) == 0) return Format::Dro;
  if (n >= 2 && d[0] == 0x1F && d[1] == 0x8B) {
    std::vector<uint8_t> head;
    // Four bytes are enough for the ident. The result is ignored because the size of head decides
    // below.
    inflate_bounded(d, n, 4, true, head);
    if (head.size() == 4 && std::memcmp(head.data(), "Vgm ", 4) == 0) return Format::Vgz;
    return Format::Unknown;
  }
  // Tried last, after the fixed signatures, since it has to scan the text.
  if (looks_like_native_log(d, n)) return Format::NativeLog;
  return Format::Unknown;
}

const char* format_name(Format f) {
  switch (f) {
    case Format::Module: return "module";
    case Format::Vgm: return "VGM";
    case Format::Vgz: return "VGZ";
    case Format::Dro: return "DRO";
    case Format::NativeLog: return "chip log";
    case Format::Unknown: break;
  }
  return "unknown";
}

ChipLog read_vgz(const uint8_t* data, size_t size, size_t max_inflated) {
  std::vector<uint8_t> raw = gunzip(data, size, max_inflated);
  // Repeated here because read_vgz can be called without detect_format.
  if (raw.size() < 4 || std::memcmp(raw.data(), "Vgm ", 4) != 0)
    throw Error("VGZ: the compressed data is not a VGM file");
  return read_vgm(raw.data(), raw.size());
}

ChipLog read_chip_log(const uint8_t* data, size_t size) {
  switch (detect_format(data, size)) {
    case Format::Vgm: return read_vgm(data, size);
    case Format::Vgz: return read_vgz(data, size);
    case Format::Dro: return read_dro(data, size);
    case Format::NativeLog: return read_native_log(data, size);
    // Modules are recognised so that the user gets a more exact message than the general one
    // below.
    case Format::Module: throw Error("this is a module, not a chip log");
    case Format::Unknown: break;
  }
  throw Error("not a chip log this program knows (VGM, VGZ, DRO or a text chip log)");
}

// The encoding is complete before write_file_atomic is entered, so a log the encoder rejects
// leaves the path untouched.
void write_vgm_file(const std::string& path, const ChipLog& log) { write_file_atomic(path, encode_vgm(log)); }
void write_dro_file(const std::string& path, const ChipLog& log) { write_file_atomic(path, encode_dro(log)); }
void write_native_log_file(const std::string& path, const ChipLog& log) {
  write_file_atomic(path, encode_native_log(log));
}

}  // namespace velda::output

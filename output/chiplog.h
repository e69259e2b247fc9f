// Timestamped OPL2 register streams and the files that carry them.
//
// Time base: the OPL2 makes one sample every 72 clocks of its 3579545 Hz
// master clock (about 49716 Hz). Every stream in here is timed in those
// "chip samples".
//
// Errors: every reader and writer in velda_output reports failure by throwing
// velda::output::Error (a std::runtime_error) whose what() is a complete,
// human-readable reason. Nothing else is thrown on bad input; callers catch
// Error. Readers look only at the bytes they are given (never past their
// end), their work is bounded by the input's size, and they never loop
// without consuming input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace velda::output {

// The one exception type of this library.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr uint64_t kOplMasterClock = 3579545;  // Hz
constexpr uint64_t kOplClocksPerSample = 72;
constexpr double kChipRate = double(kOplMasterClock) / double(kOplClocksPerSample);
constexpr uint64_t kVgmRate = 44100;  // VGM time unit, Hz

struct ChipWrite {
  uint64_t sample;  // applied before chip sample `sample`
  uint8_t reg;
  uint8_t value;
  bool operator==(const ChipWrite& o) const {
    return sample == o.sample && reg == o.reg && value == o.value;
  }
};

struct ChipLog {
  std::vector<ChipWrite> writes;  // in order, samples non-decreasing
  uint64_t total_samples = 0;     // stream length in chip samples (>= last write's sample)
  bool has_loop = false;
  uint64_t loop_sample = 0;       // loop start, in chip samples, if any
  std::string title;              // UTF-8; e.g. the module's description, may be empty
  // VGM's GD3 tag beside the title (UTF-8, may be empty): the system, the
  // author, the converter and the notes.
  std::string system, author, converter, notes;
  // Things a reader accepted but the caller may want to hear about (writes to
  // a second chip that were dropped, header fields that disagree with the
  // data). Writers ignore this.
  std::vector<std::string> warnings;
};

// Throws Error unless the log is self-consistent: samples non-decreasing,
// total_samples >= the last write's sample, loop_sample < total_samples when
// has_loop.
void validate(const ChipLog& log);

// ---------------------------------------------------------------- formats

enum class Format { Unknown, Module, Vgm, Vgz, Dro, NativeLog };

// Recognises the input by its content only: "RAD " magic, "Vgm " ident,
// a gzip stream whose contents start with "Vgm ", "DBRAWOPL", or text whose
// first non-blank line is a native log line.
Format detect_format(const uint8_t* data, size_t size);
inline Format detect_format(const std::vector<uint8_t>& bytes) {
  return detect_format(bytes.data(), bytes.size());
}
const char* format_name(Format f);

// Largest decompressed VGZ accepted by read_vgz / read_chip_log.
constexpr size_t kMaxInflatedSize = size_t(256) << 20;

// ---------------------------------------------------------------- readers
// Each throws Error with the reason when the input is not well formed.

// VGM with YM3812 writes (command 5Ah). Writes to a second YM3812 (AAh) are
// dropped with a warning; other chips' commands are skipped by length.
ChipLog read_vgm(const uint8_t* data, size_t size);
// gzip-compressed VGM.
ChipLog read_vgz(const uint8_t* data, size_t size, size_t max_inflated = kMaxInflatedSize);
// DOSBox raw OPL capture, versions 0.1 and 2.0. Writes to the second chip or
// the OPL3 high bank are dropped, each kind noted once in `warnings`.
ChipLog read_dro(const uint8_t* data, size_t size);
// Text: "<sample> <reg hex> <value hex>" lines, optional last line
// "end <samples>", blank lines ignored.
ChipLog read_native_log(const uint8_t* data, size_t size);
// Any of the above, chosen by detect_format.
ChipLog read_chip_log(const uint8_t* data, size_t size);
inline ChipLog read_chip_log(const std::vector<uint8_t>& b) { return read_chip_log(b.data(), b.size()); }

// Inflates a gzip stream, refusing to produce more than max_size bytes.
std::vector<uint8_t> gunzip(const uint8_t* data, size_t size, size_t max_size = kMaxInflatedSize);

// ---------------------------------------------------------------- writers
// Encoders build the whole file in memory; each validates the log first.

// VGM 1.51, YM3812 at 3579545 Hz, a GD3 tag with the title, system,
// author, converter and notes when any is given.
std::vector<uint8_t> encode_vgm(const ChipLog& log);
// DRO and the native log carry no loop point and no title; those are dropped.
// DRO 2.0, OPL2 hardware type. Throws when more than 126 distinct registers
// are written (the codec table's limit) or a delay would not fit.
std::vector<uint8_t> encode_dro(const ChipLog& log);
// Native text log, with the "end" line.
std::vector<uint8_t> encode_native_log(const ChipLog& log);

// The same, written to `path` complete or not at all (see atomic_file.h).
void write_vgm_file(const std::string& path, const ChipLog& log);
void write_dro_file(const std::string& path, const ChipLog& log);
void write_native_log_file(const std::string& path, const ChipLog& log);

// ---------------------------------------------------------------- time

// Exact conversions, rounded to nearest (halves up).
uint64_t vgm_to_chip(uint64_t vgm_samples);
uint64_t chip_to_vgm(uint64_t chip_samples);
uint64_t ms_to_chip(uint64_t ms);
uint64_t chip_to_ms(uint64_t chip_samples);

}  // namespace velda::output

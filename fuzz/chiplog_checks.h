// What every chip-log reader must give back when it accepts an input: a log
// that passes validate(), and that survives being written out again.
#pragma once

#include "fuzz/fuzz_util.h"
#include "output/chiplog.h"

namespace velda::fuzz {

inline void check_accepted(const output::ChipLog& log) {
  try {
    output::validate(log);
  } catch (const output::Error&) {
    fail("a reader accepted a log that does not validate");
  }
}

// Writes that encode(log) and read give back unchanged, with the length.
template <typename Encode, typename Read>
void check_round_trip(const output::ChipLog& log, Encode encode, Read read) {
  std::vector<uint8_t> bytes;
  try {
    bytes = encode(log);
  } catch (const output::Error&) {
    return;  // a limit of the target format, reported as such
  }
  output::ChipLog back;
  try {
    back = read(bytes.data(), bytes.size());
  } catch (const output::Error&) {
    fail("an encoded log is refused by its own reader");
  }
  FUZZ_CHECK(back.writes == log.writes);
  FUZZ_CHECK(back.total_samples == log.total_samples);
}

}  // namespace velda::fuzz

// The VGM reader; an accepted file is written as VGM and read again.
#include "fuzz/chiplog_checks.h"

using namespace velda;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  output::ChipLog log;
  try {
    log = output::read_vgm(data, size);
  } catch (const output::Error&) {
    return 0;
  }
  fuzz::check_accepted(log);
  fuzz::check_round_trip(log, output::encode_vgm, [](const uint8_t* d, size_t n) { return output::read_vgm(d, n); });
  return 0;
}

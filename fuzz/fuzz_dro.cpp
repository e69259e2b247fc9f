// The DRO reader (0.1 and 2.0); an accepted file is written as DRO 2.0 and
// read again.
#include "fuzz/chiplog_checks.h"

using namespace velda;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  output::ChipLog log;
  try {
    log = output::read_dro(data, size);
  } catch (const output::Error&) {
    return 0;
  }
  fuzz::check_accepted(log);
  fuzz::check_round_trip(log, output::encode_dro, [](const uint8_t* d, size_t n) { return output::read_dro(d, n); });
  return 0;
}

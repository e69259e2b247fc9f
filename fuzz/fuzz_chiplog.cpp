// read_chip_log: format detection and whichever reader it picks, the native
// text log among them. An accepted log is written as a native log and read
// again.
#include "fuzz/chiplog_checks.h"

using namespace velda;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  output::detect_format(data, size);
  output::ChipLog log;
  try {
    log = output::read_chip_log(data, size);
  } catch (const output::Error&) {
    return 0;
  }
  fuzz::check_accepted(log);
  fuzz::check_round_trip(log, output::encode_native_log,
                         [](const uint8_t* d, size_t n) { return output::read_native_log(d, n); });
  return 0;
}

// The VGZ reader: gzip, then VGM. The inflate limit is lowered so that one
// input stays quick; the limit itself is what is being tested.
#include "fuzz/chiplog_checks.h"

using namespace velda;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kLimit = size_t(4) << 20;
  output::ChipLog log;
  try {
    log = output::read_vgz(data, size, kLimit);
  } catch (const output::Error&) {
    return 0;
  }
  fuzz::check_accepted(log);
  return 0;
}

// The WebAssembly build has no zlib: the page inflates a VGZ file in the
// browser before the song is opened, so what reaches the library is VGM.
// A gzip stream that gets here anyway is refused with a reason.
#include "output/inflate.h"

#include "output/chiplog.h"

namespace velda::output::detail {

bool inflate_bounded(const uint8_t*, size_t, size_t, bool prefix_only, std::vector<uint8_t>& out) {
  out.clear();
  if (prefix_only) return true;
  throw Error("gzip: this build cannot inflate; the page inflates VGZ files before opening them");
}

}  // namespace velda::output::detail

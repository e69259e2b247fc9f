// The gzip inflater under the VGZ reader and format detection, in a file of
// its own so that a build without zlib (the WebAssembly page, which inflates
// in the browser) can put another one in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velda::output::detail {

// Inflates the gzip stream at `data` into `out`, at most max_size bytes;
// returns false when the stream would give more. Throws Error on a corrupt
// or truncated stream unless `prefix_only` (then it just stops there).
bool inflate_bounded(const uint8_t* data, size_t size, size_t max_size, bool prefix_only,
                     std::vector<uint8_t>& out);

}  // namespace velda::output::detail

/*
 * Inflates a gzip stream through a 16 KiB stack buffer, checking the size limit before each
 * append, so `out` never holds more than max_size bytes. The z_stream is released on every way out
 * of the loop.
 */
#include "output/inflate.h"

#include <zlib.h>

#include <cstring>
#include <string>

#include "output/chiplog.h"

namespace velda::output::detail {

bool inflate_bounded(const uint8_t* data, size_t size, size_t max_size, bool prefix_only,
                     std::vector<uint8_t>& out) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw Error("gzip: cannot initialise zlib");
  out.clear();
  uint8_t buf[16384];
  size_t fed = 0;
  bool ok = true;
  int rc = Z_OK;
  for (;;) {
    if (zs.avail_in == 0 && fed < size) {
      size_t chunk = size - fed;
      if (chunk > (1u << 30)) chunk = 1u << 30;
      zs.next_in = const_cast<Bytef*>(data + fed);
      // avail_in is narrower than size_t on 64-bit builds, so larger inputs go in as pieces of at
      // most 1 GiB.
      zs.avail_in = uInt(chunk);
      fed += chunk;
    }
    zs.next_out = buf;
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof buf - zs.avail_out;
    // Exactly max_size bytes still pass. With max_size 20000, a second full buffer makes 32768, so
    // only 3616 of its bytes are kept.
    if (out.size() + got > max_size) {
      out.insert(out.end(), buf, buf + (max_size - out.size()));
      ok = false;
      break;
    }
    out.insert(out.end(), buf, buf + got);
    if (rc == Z_STREAM_END) break;
    // No progress with all input consumed means the stream stopped before its end marker.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && fed >= size) {
      inflateEnd(&zs);
      if (prefix_only) return true;
      throw Error("gzip: compressed data is truncated");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      // The message is copied before inflateEnd() because zs.msg belongs to zlib's stream state.
      std::string msg = zs.msg ? zs.msg : "corrupt data";
      inflateEnd(&zs);
      if (prefix_only) return true;
      throw Error("gzip: " + msg);
    }
  }
  inflateEnd(&zs);
  return ok;
}

}  // namespace velda::output::detail

// Little-endian byte access for the chip-log readers and writers. Internal to
// velda_output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "output/chiplog.h"

namespace velda::output::detail {

inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift, because p[3] of 80h or more shifted by 24 as an int would
// not fit. The caller must have checked that four bytes are there.
inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void put8(std::vector<uint8_t>& v, uint8_t x) { v.push_back(x); }
inline void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}
inline void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
inline void put_text(std::vector<uint8_t>& v, const char* s) {
  while (*s) v.push_back(uint8_t(*s++));
}
// Overwrites four bytes in place and never grows v, so at + 4 must not exceed v.size().
inline void set32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}

// digits is a minimum width: hex(10, 4) gives "000Ah", and longer values are not cut.
inline std::string hex(uint64_t x, int digits = 2) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%0*llXh", digits, static_cast<unsigned long long>(x));
  return buf;
}

// round(x * num / den), halves up, without overflow for any 64-bit x and
// 32-bit-ish num/den.
inline uint64_t scale_round(uint64_t x, uint64_t num, uint64_t den) {
  // Adding den to the doubled product adds one half after the division: 1 * 1 / 2 becomes (2 + 2)
  // / 4 = 1. den must not be zero.
  unsigned __int128 p = (unsigned __int128)x * num * 2 + den;
  unsigned __int128 q = p / ((unsigned __int128)den * 2);
  if (q > UINT64_MAX) return UINT64_MAX;
  return uint64_t(q);
}

}  // namespace velda::output::detail

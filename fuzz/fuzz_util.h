// Shared by the fuzz targets: how an input is split into a file and a script
// of front-end actions, and a check that aborts with a message (a finding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "host/session.h"

namespace velda::fuzz {

// A finding: print why and abort, so that the fuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}
#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::velda::fuzz::fail(#cond); \
  } while (0)

// An input is [file][script][n]: its last byte n is the length of the script
// in front of it (clamped to what is there); the rest is the file.
struct Split {
  const uint8_t* file;
  size_t file_size;
  const uint8_t* script;
  size_t script_size;
};

inline Split split_input(const uint8_t* data, size_t size) {
  if (size == 0) return {data, 0, data, 0};
  size_t n = data[size - 1];
  if (n > size - 1) n = size - 1;
  return {data, size - 1 - n, data + size - 1 - n, n};
}

// One script byte: an action (low 3 bits: plus, minus, left, right, esc;
// 5..7 none) after `(byte >> 3)` ticks.
struct Step {
  bool has_action;
  host::Action action;
  unsigned ticks_before;
};

inline Step decode_step(uint8_t b) {
  static const host::Action actions[] = {host::Action::plus, host::Action::minus, host::Action::left,
                                         host::Action::right, host::Action::esc};
  unsigned a = b & 7u;
  return {a < 5, a < 5 ? actions[a] : host::Action::plus, static_cast<unsigned>(b >> 3u)};
}

}  // namespace velda::fuzz

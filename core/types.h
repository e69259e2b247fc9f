// Fixed-width types shared by the core. Only the compiler's freestanding
// headers are used, so these files build for the host and for real-mode DOS.
#pragma once

#include <stdint.h>

namespace velda {

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;

// The module image is read through this pointer type. In the DOS build the
// image lives in its own segment, reached through FS, so positions stay plain
// 16-bit offsets; on the host it is an ordinary pointer.
#if defined(VELDA_DOS)
typedef const __attribute__((address_space(257))) u8* image_ptr;
#else
typedef const u8* image_ptr;
#endif

// A real-mode far address, as stored in the interrupt vector table.
struct FarPtr {
  u16 offset;
  u16 segment;
};

inline bool operator==(FarPtr a, FarPtr b) {
  return a.offset == b.offset && a.segment == b.segment;
}

}  // namespace velda

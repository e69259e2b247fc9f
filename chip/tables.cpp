#include "chip/tables.h"

#include <cmath>

namespace velda::chip::detail {
namespace {

Tables build_tables() {
  Tables t{};
  const double pi = std::acos(-1.0);
  for (int i = 0; i < 256; ++i) {
    t.logsin[i] = uint16_t(std::lround(-std::log2(std::sin((i + 0.5) * pi / 512.0)) * 256.0));
    t.exp[i] = uint16_t(std::lround((std::exp2(i / 256.0) - 1.0) * 1024.0));
  }
  for (int i = 0; i < 256; ++i) t.exp_scaled[i] = (t.exp[i ^ 0xff] | 0x400) << 1;
  for (int i = 0; i < (1 << 14); ++i) {
    const int l = i & 0x1fff;
    const int v = t.exp_scaled[l & 0xff] >> (l >> 8);
    t.operator_out[i] = int16_t((i & kNegativeHalf) ? ~v : v);
  }
  for (int p = 0; p < 1024; ++p) {
    // The quarter wave is read forwards in the first and third quarters and
    // backwards in the second and fourth.
    const unsigned quarter = (p & 0x100) ? (~p & 0xff) : (p & 0xff);
    const uint16_t sine = t.logsin[quarter];
    const bool second_half = p & 0x200;
    t.wave_log[0][p] = uint16_t(sine | (second_half ? kNegativeHalf : 0));  // sine
    t.wave_log[1][p] = second_half ? kSilentLog : sine;                      // half sine
    t.wave_log[2][p] = sine;                                                 // absolute sine
    t.wave_log[3][p] = (p & 0x100) ? kSilentLog : t.logsin[p & 0xff];        // pulse sine
  }
  return t;
}

}  // namespace

const Tables& tables() {
  static const Tables t = build_tables();
  return t;
}

}  // namespace velda::chip::detail

#include "chip/ym3812.h"

#include "chip/frame.h"
#include "chip/registers.h"
#include "chip/stretch.h"
#include "chip/timers.h"

namespace velda::chip {

Ym3812::Ym3812() {
  s_.tab = &detail::tables();
  detail::registers_power_on(s_);
}

void Ym3812::reset() {
  detail::ahead_sync(s_, ahead_);
  detail::registers_reset(s_);
}

void Ym3812::write(uint8_t reg, uint8_t value) {
  detail::ahead_write(s_, ahead_);
  detail::registers_write(s_, reg, value);
}

// No timer runs while a stretch is ahead, so the flags are those of the last
// sample handed out.
uint8_t Ym3812::read_status() const { return detail::status_read(s_); }

void Ym3812::set_levels(Levels* tap) {
  detail::ahead_sync(s_, ahead_);
  levels_ = tap;
}

// With a level tap, no stretch ahead: it would raise the levels for samples
// not yet handed out.
void Ym3812::generate_made(int16_t* out, size_t n) {
  if (levels_) {
    detail::stretch_generate(s_, out, n, levels_);
  } else {
    detail::ahead_generate(s_, ahead_, out, n);
  }
}

}  // namespace velda::chip

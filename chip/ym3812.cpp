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

void Ym3812::reset() { detail::registers_reset(s_); }

void Ym3812::write(uint8_t reg, uint8_t value) { detail::registers_write(s_, reg, value); }

uint8_t Ym3812::read_status() const { return detail::status_read(s_); }

void Ym3812::generate(int16_t* out, size_t n) { detail::stretch_generate(s_, out, n, levels_); }

}  // namespace velda::chip

// Timers 1 and 2 and the status register.
#pragma once

#include <cstdint>

#include "chip/opl2_state.h"

namespace velda::chip::detail {

// Timer 1 counts once every 4 frames (about 80 us), timer 2 once every 16.
constexpr uint32_t kTimer1Prescale = 4;
constexpr uint32_t kTimer2Prescale = 16;
// Status bits 2 and 1 of the YM3812 always read as 1.
constexpr uint8_t kStatusFixedBits = 0x06;

void timers_write(State& s, uint8_t reg, uint8_t v);
// Advances the timers by one frame; in CSM mode a timer 1 overflow keys
// every operator on for one frame.
void timers_clock(State& s);
uint8_t status_read(const State& s);

}  // namespace velda::chip::detail

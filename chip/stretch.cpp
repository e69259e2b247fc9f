#include "chip/stretch.h"

namespace velda::chip::detail {

void stretch_generate(State& s, int16_t* out, size_t n, Levels* levels) { frames_generate(s, out, n, levels); }

}  // namespace velda::chip::detail

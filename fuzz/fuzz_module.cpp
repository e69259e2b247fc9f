// A module loaded into a session and played for a few thousand ticks, with
// the front end's actions from the input's script between them.
//
// Checks, besides the sanitizers: every tick and every action does a bounded
// amount of chip work and leaves interrupts on; a refused module leaves the
// timer alone and every channel keyed off; stopping (Esc, or the end of the
// run) puts the BIOS timer back and leaves every operator and channel
// register at its reset value, so nothing sounds.
#include <cstring>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "host/session.h"

using namespace velda;
using namespace velda::host;

namespace {

constexpr unsigned kTicks = 3000;
// opl_reset is 214 writes; a tick's note entries and effects are far fewer.
constexpr unsigned kMaxWritesPerStep = 1024;

class Registers final : public OplSink {
 public:
  void opl_write(const OplEvent& e) override {
    value[e.reg] = e.value;
    ++writes;
  }
  uint8_t value[256] = {};
  unsigned writes = 0;
};

void check_stopped(Session& s, const Registers& regs) {
  FUZZ_CHECK(s.pc().timer_vector() == VirtualPc::kBiosTimerHandler);
  FUZZ_CHECK(s.pc().pit_divisor() == VirtualPc::kBiosDivisor);
  FUZZ_CHECK(s.pc().interrupts_enabled());
  for (unsigned reg = 0x20; reg <= 0xF5; ++reg) {
    uint8_t reset = (reg >= 0x43 && reg <= 0x54) ? 0x3F : 0x00;
    if (regs.value[reg] != reset) fuzz::fail("a register is not at its reset value after stop");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Split in = fuzz::split_input(data, size);
  Session s(std::vector<uint8_t>(in.file, in.file + in.file_size));
  Registers regs;
  s.pc().set_sink(&regs);

  if (s.start() != load_accepted) {
    FUZZ_CHECK(s.pc().timer_vector() == VirtualPc::kBiosTimerHandler);
    FUZZ_CHECK(s.pc().pit_divisor() == VirtualPc::kBiosDivisor);
    for (unsigned ch = 0; ch < 9; ++ch) FUZZ_CHECK((regs.value[0xB0 + ch] & 0x20) == 0);
    FUZZ_CHECK((regs.value[0xBD] & 0x3F) == 0);
    return 0;
  }
  FUZZ_CHECK(s.player().module_size == (in.file_size > 0x10000 ? 0x10000 : in.file_size));

  auto step = [&](auto&& work) {
    regs.writes = 0;
    work();
    FUZZ_CHECK(regs.writes <= kMaxWritesPerStep);
    FUZZ_CHECK(s.pc().interrupts_enabled());
  };

  unsigned ticks = 0;
  size_t next = 0;
  while (ticks < kTicks && !s.stopped()) {
    fuzz::Step st = next < in.script_size ? fuzz::decode_step(in.script[next++]) : fuzz::Step{false, Action::plus, kTicks};
    for (unsigned i = 0; i < st.ticks_before && ticks < kTicks; ++i, ++ticks) step([&] { s.tick(); });
    if (st.has_action) step([&] { s.apply(st.action); });
    FUZZ_CHECK(s.user_volume() <= 64);
  }
  if (!s.stopped()) s.apply(Action::esc);
  check_stopped(s, regs);
  // Time goes on after the stop: the BIOS has the timer again, the player is
  // not reached.
  uint32_t player_ticks = s.pc().ticks();
  for (int i = 0; i < 4; ++i) s.tick();
  FUZZ_CHECK(s.pc().ticks() == player_ticks);
  return 0;
}

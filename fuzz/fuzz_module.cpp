// A module loaded into a session and played for a few thousand ticks, with
// the front end's actions from the input's script between them.
//
// Checks, besides the sanitizers: every tick and every action does a bounded
// amount of chip work and leaves interrupts on; a refused module leaves the
// timer alone and every channel keyed off; stopping (Esc, or the end of the
// run) puts the BIOS timer back and leaves every operator and channel
// register at its reset value, so nothing sounds; an image longer than
// 65,536 bytes plays write for write as its first 65,536 bytes do.
#include <algorithm>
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
    digest = (digest ^ (uint64_t(e.tick) << 16 | uint64_t(e.reg) << 8 | e.value)) * 0x100000001B3ull;
  }
  uint8_t value[256] = {};
  unsigned writes = 0;
  uint64_t digest = 0xCBF29CE484222325ull;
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

// Plays `image` with the script; returns a digest of the register writes
// (register, value, tick), so that two runs can be compared.
uint64_t play(std::vector<uint8_t> image, const uint8_t* script, size_t script_size) {
  const size_t file_size = image.size();
  Session s(std::move(image));
  Registers regs;
  s.pc().set_sink(&regs);

  if (s.start() != load_accepted) {
    FUZZ_CHECK(s.pc().timer_vector() == VirtualPc::kBiosTimerHandler);
    FUZZ_CHECK(s.pc().pit_divisor() == VirtualPc::kBiosDivisor);
    for (unsigned ch = 0; ch < 9; ++ch) FUZZ_CHECK((regs.value[0xB0 + ch] & 0x20) == 0);
    FUZZ_CHECK((regs.value[0xBD] & 0x3F) == 0);
    return regs.digest;
  }
  FUZZ_CHECK(s.player().module_size == (file_size > 0x10000 ? 0x10000 : file_size));

  auto step = [&](auto&& work) {
    regs.writes = 0;
    work();
    FUZZ_CHECK(regs.writes <= kMaxWritesPerStep);
    FUZZ_CHECK(s.pc().interrupts_enabled());
  };

  unsigned ticks = 0;
  size_t next = 0;
  while (ticks < kTicks && !s.stopped()) {
    fuzz::Step st = next < script_size ? fuzz::decode_step(script[next++]) : fuzz::Step{false, Action::plus, kTicks};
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
  return regs.digest;
}

}  // namespace

// The input is [file][script][n] (fuzz_util.h). A script that begins with
// FFh lays the file out far: its next two bytes give a split point k and the
// third a size, 65280 + 2 * that (so around the 65,536-byte limit); the
// file's first k bytes begin the image, the rest end it, zeros between. So
// pattern data and tables can lie at the top of the 16-bit positions. An
// image longer than 65,536 bytes must play exactly as its first 65,536 do.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Split in = fuzz::split_input(data, size);
  std::vector<uint8_t> image(in.file, in.file + in.file_size);
  const uint8_t* script = in.script;
  size_t script_size = in.script_size;
  if (script_size >= 4 && script[0] == 0xFF) {
    size_t k = std::min<size_t>(in.file_size, script[1] | (script[2] << 8));
    size_t total = 65280 + 2u * script[3];
    if (total < in.file_size) total = in.file_size;
    image.assign(total, 0);
    std::copy(in.file, in.file + k, image.begin());
    std::copy(in.file + k, in.file + in.file_size, image.end() - static_cast<std::ptrdiff_t>(in.file_size - k));
    script += 4;
    script_size -= 4;
  }
  uint64_t digest = play(image, script, script_size);
  if (image.size() > 0x10000) {
    image.resize(0x10000);
    image.shrink_to_fit();
    FUZZ_CHECK(play(image, script, script_size) == digest);
  }
  return 0;
}

// The playback clock: the PIT programming, the interrupts handed on to the
// BIOS handler, slow mode, and the time of day over long runs.
#include <gtest/gtest.h>

#include "tests/fixture.h"

namespace velda::test {
namespace {

using host::PortAccess;
using host::VirtualPc;

constexpr uint32_t kPitClock = 1193180;

Bytes module_with_flags(uint8_t flags) {
  ModuleBuilder b;
  b.flags(flags & 0x7F).orders({0});
  if (flags & 0x80) b.description("");
  b.pattern({{0, {note(0, 3, 1)}}, {10, {note(0, 3, 15)}}});
  return b.build();
}

// The port accesses other than the OPL2's.
std::vector<PortAccess> non_opl(const std::vector<PortAccess>& trace) {
  std::vector<PortAccess> out;
  for (const PortAccess& a : trace)
    if (a.port != 0x388 && a.port != 0x389) out.push_back(a);
  return out;
}

bool same(const std::vector<PortAccess>& a, const std::vector<PortAccess>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].out != b[i].out || a[i].port != b[i].port || a[i].value != b[i].value) return false;
  return true;
}

TEST(TimerInstall, NormalModeProgramsFiftyHertz) {
  Rig rig(module_with_flags(0x06));
  rig.p().tick_accumulator = 12345;
  rig.p().tick_increment = 1;
  std::vector<PortAccess> trace;
  rig.pc().set_port_trace(&trace);
  ASSERT_EQ(rig.start(), load_accepted);
  rig.pc().set_port_trace(nullptr);
  // The chip is initialised first, then the PIT gets 36h and 5D37h = 23863.
  EXPECT_EQ(trace.size(), 217u * 30 + 3);
  EXPECT_TRUE(same(non_opl(trace), {{true, 0x43, 0x36}, {true, 0x40, 0x37}, {true, 0x40, 0x5D}}));
  EXPECT_EQ(trace[217 * 30].port, 0x43);
  Player& p = rig.p();
  EXPECT_EQ(p.timer_slow, 0);
  EXPECT_EQ(p.tick_increment, 23863);
  EXPECT_EQ(p.tick_accumulator, 0);
  EXPECT_EQ(p.saved_timer_vector, VirtualPc::kBiosTimerHandler);
  EXPECT_EQ(rig.pc().timer_vector(), VirtualPc::kPlayerIsr);
  EXPECT_EQ(rig.pc().pit_divisor(), 23863u);
  EXPECT_TRUE(rig.pc().interrupts_enabled());
}

TEST(TimerInstall, SlowModeLeavesThePitAlone) {
  for (uint8_t flags : {0x46, 0xC0, 0x40}) {
    SCOPED_TRACE(int(flags));
    Rig rig(module_with_flags(flags));
    std::vector<PortAccess> trace;
    rig.pc().set_port_trace(&trace);
    ASSERT_EQ(rig.start(), load_accepted);
    rig.pc().set_port_trace(nullptr);
    EXPECT_TRUE(non_opl(trace).empty());
    EXPECT_EQ(rig.p().timer_slow, 1);
    EXPECT_EQ(rig.pc().timer_vector(), VirtualPc::kPlayerIsr);
    EXPECT_EQ(rig.pc().pit_divisor(), VirtualPc::kBiosDivisor);
    EXPECT_TRUE(rig.pc().interrupts_enabled());
  }
}

// From tick_accumulator 0 the 3rd, 6th, 9th, 11th, 14th, 17th, 20th, 22nd
// ... interrupts are handed on; the others get their end of interrupt from
// timer_isr. Every interrupt runs one player tick.
TEST(TimerIsr, NormalModeHandsOnAtTheBiosRate) {
  Rig rig(module_with_flags(0x01));  // speed 1: every tick is a line tick
  ASSERT_EQ(rig.start(), load_accepted);
  std::vector<uint32_t> handed_on;
  std::vector<PortAccess> trace;
  for (uint32_t i = 1; i <= 22; ++i) {
    uint32_t bios = rig.pc().bios_ticks();
    uint32_t eois = rig.pc().end_of_interrupts();
    uint8_t line = rig.p().line_no;
    trace.clear();
    rig.pc().set_port_trace(&trace);
    rig.tick();
    rig.pc().set_port_trace(nullptr);
    EXPECT_EQ(rig.pc().ticks(), i);
    EXPECT_EQ(rig.p().line_no, (line + 1) % 64);
    EXPECT_EQ(rig.pc().end_of_interrupts(), eois + 1);
    std::vector<PortAccess> rest = non_opl(trace);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].port, 0x20);
    EXPECT_EQ(rest[0].value, 0x20);
    if (rig.pc().bios_ticks() == bios + 1) handed_on.push_back(i);
    else EXPECT_EQ(rig.pc().bios_ticks(), bios);
  }
  EXPECT_EQ(handed_on, (std::vector<uint32_t>{3, 6, 9, 11, 14, 17, 20, 22}));
  EXPECT_EQ(rig.p().tick_accumulator, static_cast<uint16_t>(22u * 23863u));
}

TEST(TimerIsr, SlowModeHandsOnEveryInterrupt) {
  Rig rig(module_with_flags(0x41));
  ASSERT_EQ(rig.start(), load_accepted);
  for (uint32_t i = 1; i <= 10; ++i) {
    rig.tick();
    EXPECT_EQ(rig.pc().bios_ticks(), i);
    EXPECT_EQ(rig.p().line_no, i);
  }
  EXPECT_EQ(rig.pc().next_irq(), 11u * 65536);  // the BIOS rate, untouched since power on
}

struct LongRun {
  uint8_t flags;
  double tick_rate;
};

// One hour of PIT time: the player ticks at 50.0013 Hz or 18.2065 Hz, and the
// BIOS time of day advances at 18.2065 Hz in both modes.
TEST(TimerIsr, TimeOfDayOverAnHour) {
  const LongRun runs[] = {{0x06, 50.0013}, {0x46, 18.2065}};
  for (const LongRun& run : runs) {
    SCOPED_TRACE(int(run.flags));
    Rig rig(module_with_flags(run.flags));
    ASSERT_EQ(rig.start(), load_accepted);
    uint64_t start = rig.pc().now();
    uint64_t hour = 3600ull * kPitClock;
    rig.pc().run_until(start + hour);
    double seconds = static_cast<double>(rig.pc().now() - start) / kPitClock;
    double ticks = rig.pc().ticks();
    double bios = rig.pc().bios_ticks();
    EXPECT_NEAR(ticks / seconds, run.tick_rate, 0.0005);
    EXPECT_NEAR(bios / seconds, 18.2065, 0.0005);
    if (run.flags & 0x40)
      EXPECT_EQ(rig.pc().bios_ticks(), rig.pc().ticks());
    else
      EXPECT_EQ(rig.pc().bios_ticks(), static_cast<uint64_t>(rig.pc().ticks()) * 23863 / 65536);
    EXPECT_EQ(rig.pc().end_of_interrupts(), rig.pc().ticks());
  }
}

TEST(PlayerStop, RestoresTheVectorAndTheBiosRate) {
  for (uint8_t flags : {0x06, 0x46}) {
    SCOPED_TRACE(int(flags));
    Rig rig(module_with_flags(flags));
    const FarPtr previous = {0x1111, 0x2222};
    rig.pc().set_timer_vector(previous);
    ASSERT_EQ(rig.start(), load_accepted);
    EXPECT_EQ(rig.p().saved_timer_vector, previous);
    rig.tick(5);
    std::vector<PortAccess> trace;
    rig.pc().set_port_trace(&trace);
    rig.rec.clear();
    rig.p().player_stop();
    rig.pc().set_port_trace(nullptr);
    // The PIT first, then the chip reset.
    std::vector<PortAccess> first(trace.begin(), trace.begin() + 3);
    EXPECT_TRUE(same(first, {{true, 0x43, 0x36}, {true, 0x40, 0x00}, {true, 0x40, 0x00}}));
    EXPECT_EQ(trace.size(), 3u + 214 * 30);
    EXPECT_EQ(rig.rec.writes.size(), 214u);
    for (int ch = 0; ch < 9; ++ch) EXPECT_EQ(rig.rec.chip[0xB0 + ch] & 0x20, 0) << ch;
    EXPECT_EQ(rig.pc().timer_vector(), previous);
    EXPECT_EQ(rig.pc().pit_divisor(), VirtualPc::kBiosDivisor);
    EXPECT_TRUE(rig.pc().interrupts_enabled());
    // No tick runs after the stop.
    rig.pc().run_until(rig.pc().now() + 100 * 65536ull);
    EXPECT_EQ(rig.pc().ticks(), 5u);
  }
}

TEST(PlayerStop, TheBiosHandlerRunsAloneAfterwards) {
  Rig rig(module_with_flags(0x06));
  ASSERT_EQ(rig.start(), load_accepted);
  rig.tick(50);
  rig.p().player_stop();
  EXPECT_EQ(rig.pc().timer_vector(), VirtualPc::kBiosTimerHandler);
  uint32_t bios = rig.pc().bios_ticks();
  rig.pc().run_until(rig.pc().now() + 182ull * 65536);
  EXPECT_EQ(rig.pc().bios_ticks(), bios + 182);
  EXPECT_EQ(rig.pc().ticks(), 50u);
}

// Records, for every register write, whether maskable interrupts were on.
class InterruptStateSink final : public host::OplSink {
 public:
  explicit InterruptStateSink(VirtualPc& pc) : pc_(pc) {}
  void opl_write(const host::OplEvent&) override { (pc_.interrupts_enabled() ? on : off)++; }
  uint32_t on = 0, off = 0;

 private:
  VirtualPc& pc_;
};

// The foreground writers hold the timer interrupt off for their whole run,
// and a tick runs with interrupts off as the processor entered the handler.
TEST(Concurrency, RegisterWritesNeverRunWithTheTimerInterruptOn) {
  Rig rig(module_with_flags(0x02));
  InterruptStateSink sink(rig.pc());
  rig.pc().set_sink(&sink);
  ASSERT_EQ(rig.start(), load_accepted);  // before the clock: not held off
  EXPECT_EQ(sink.on, 217u);
  sink.on = sink.off = 0;
  rig.tick(3);
  rig.p().player_set_volume(40);
  rig.p().player_next_order();
  rig.p().player_prev_order();
  rig.tick(3);
  EXPECT_EQ(sink.on, 0u);
  EXPECT_GT(sink.off, 9u + 214);
  EXPECT_TRUE(rig.pc().interrupts_enabled());
}

}  // namespace
}  // namespace velda::test

// OPL2 register access: the write protocol, the reset and the initialisation.
#include <gtest/gtest.h>

#include "tests/fixture.h"

namespace velda::test {
namespace {

// The reset values in ascending register order: 20h..42h 00h, 43h..54h 3Fh,
// 55h..F5h 00h.
RegValues reset_writes() {
  // The three ranges hold 35, 18 and 161 registers, 214 in total. 3Fh in a level register is the
  // strongest attenuation.
  RegValues out;
  for (int r = 0x20; r <= 0x42; ++r) out.emplace_back(r, 0x00);
  for (int r = 0x43; r <= 0x54; ++r) out.emplace_back(r, 0x3F);
  for (int r = 0x55; r <= 0xF5; ++r) out.emplace_back(r, 0x00);
  return out;
}

RegValues init_writes() {
  // Loading adds three writes to the reset. Bit 5 of register 01h lets the chip accept the
  // waveform registers E0h to F5h, and 0 in BDh turns rhythm mode off.
  RegValues out = reset_writes();
  out.emplace_back(0x01, 0x20);
  out.emplace_back(0x08, 0x00);
  out.emplace_back(0xBD, 0x00);
  return out;
}

TEST(OplWrite, MakesThirtyPortAccessesInOrder) {
  Rig rig;
  std::vector<host::PortAccess> trace;
  rig.pc().set_port_trace(&trace);
  rig.p().opl_write(0xB0, 0x20);
  rig.pc().set_port_trace(nullptr);

  // One address write, 6 status reads, one data write and 22 status reads. The reads are the
  // delay: the chip needs a short time after an address and a longer one after data before it
  // takes the next write.
  ASSERT_EQ(trace.size(), 30u);
  EXPECT_TRUE(trace[0].out);
  EXPECT_EQ(trace[0].port, 0x388);
  EXPECT_EQ(trace[0].value, 0xB0);
  for (int i = 1; i <= 6; ++i) {
    EXPECT_FALSE(trace[i].out) << i;
    EXPECT_EQ(trace[i].port, 0x388) << i;
  }
  EXPECT_TRUE(trace[7].out);
  EXPECT_EQ(trace[7].port, 0x389);
  EXPECT_EQ(trace[7].value, 0x20);
  for (int i = 8; i < 30; ++i) {
    EXPECT_FALSE(trace[i].out) << i;
    EXPECT_EQ(trace[i].port, 0x388) << i;
  }
  EXPECT_EQ(rig.rec.pairs(), (RegValues{{0xB0, 0x20}}));
}

TEST(OplReset, Writes214ResetValuesAndLeavesShadows) {
  Rig rig;
  Player& p = rig.p();
  // Gives the shadows values unlike those of the reset. They survive it, so after opl_reset the
  // shadows and the chip no longer agree.
  p.chan_level[3] = 0x91;
  p.chan_fnum_lo[3] = 0x6B;
  p.chan_key_block[3] = 0x2D;
  p.opl_reset();
  RegValues writes = rig.rec.pairs();
  EXPECT_EQ(writes.size(), 214u);
  EXPECT_EQ(writes, reset_writes());
  EXPECT_EQ(rig.rec.chip[0x42], 0x00);
  EXPECT_EQ(rig.rec.chip[0x43], 0x3F);
  EXPECT_EQ(rig.rec.chip[0x54], 0x3F);
  EXPECT_EQ(rig.rec.chip[0x55], 0x00);
  EXPECT_EQ(p.chan_level[3], 0x91);
  EXPECT_EQ(p.chan_fnum_lo[3], 0x6B);
  EXPECT_EQ(p.chan_key_block[3], 0x2D);
}

TEST(OplInit, LoadingWrites217AndALaterResetKeepsRegister01) {
  ModuleBuilder b;
  b.pattern({});
  Rig rig(b.build());
  ASSERT_EQ(rig.start(), load_accepted);
  EXPECT_EQ(rig.rec.pairs(), init_writes());
  rig.rec.clear();
  rig.session.apply(host::Action::esc);  // player_stop: another reset
  // Stopping writes the 214 reset values without the three extra writes. Register 01h lies below
  // the reset range and keeps the 20h from loading.
  EXPECT_EQ(rig.rec.pairs(), reset_writes());
  EXPECT_EQ(rig.rec.chip[0x01], 0x20);
  EXPECT_EQ(rig.rec.chip[0x08], 0x00);
}

// A refused module has still had the full initialisation, and no engine
// variable has changed.
TEST(OplInit, RejectedModuleStillInitialisesTheChip) {
  Bytes good = [] {
    ModuleBuilder b;
    b.speed(9).instrument(numbered_instrument(1, 0x10));
    b.pattern({{0, {note(0, 3, 1)}}});
    return b.build();
  }();
  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
    LoadResult result;
  };
  const Case cases[] = {
      {"magic", 0, 'r', load_bad_magic},
      {"magic byte 3", 3, 0, load_bad_magic},
      {"version 11h", 16, 0x11, load_bad_version},
      {"version 0Fh", 16, 0x0F, load_bad_version},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes image = good;
    image[c.offset] = c.value;
    Rig rig(image);
    Player& p = rig.p();
    EXPECT_EQ(rig.start(), c.result);
    EXPECT_EQ(rig.rec.pairs(), init_writes());
    EXPECT_EQ(p.module_base, nullptr);
    // The header asks for speed 9, so the 0 shows that the refusal came before the header was
    // taken over.
    EXPECT_EQ(p.speed, 0);
    EXPECT_EQ(p.order_count, 0);
    EXPECT_EQ(p.instrument_table[0], none);
    EXPECT_EQ(p.timer_slow, 0);
    EXPECT_EQ(rig.pc().timer_vector(), host::VirtualPc::kBiosTimerHandler);
    EXPECT_EQ(rig.pc().pit_divisor(), host::VirtualPc::kBiosDivisor);
    // Lets the machine run on for 10 * 65536 units of its clock. A player timer left installed
    // would count ticks here.
    rig.pc().run_until(rig.pc().now() + 10 * 65536);
    EXPECT_EQ(rig.pc().ticks(), 0u);
  }
}

TEST(OperatorOffsets, TableAndChannelEightRegisters) {
  // The entries already include the base 20h of the first register group. The carrier is 3 higher,
  // and the other groups add 20h, 40h, 60h and C0h: for channel 8, 32h leads to 52h, 72h, 92h and
  // F2h.
  const uint8_t expected[9] = {0x20, 0x21, 0x22, 0x28, 0x29, 0x2A, 0x30, 0x31, 0x32};
  for (int ch = 0; ch < 9; ++ch) EXPECT_EQ(operator_offset_table[ch], expected[ch]) << ch;

  ModuleBuilder b;
  b.instrument(numbered_instrument(1, 0x10));
  b.pattern({});
  Rig rig(b.build());
  ASSERT_EQ(rig.start(), load_accepted);
  rig.rec.clear();
  // The channel counts from 0 and the instrument number from 1.
  rig.p().instrument_load(8, 1);
  RegValues w = rig.rec.pairs();
  ASSERT_EQ(w.size(), 11u);
  const uint8_t regs[11] = {0x32, 0x35, 0x52, 0x55, 0x72, 0x75, 0x92, 0x95, 0xF2, 0xF5, 0xC8};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(w[i].first, regs[i]) << i;
}

}  // namespace
}  // namespace velda::test

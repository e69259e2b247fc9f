// Chip-log formats: round trips, hand-made files, and malformed input.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "output/chiplog.h"

using namespace velda::output;
using Bytes = std::vector<uint8_t>;

namespace {

// Registers an OPL2 song really writes.
std::vector<uint8_t> opl2_registers() {
  // The list comes to 3 + 5 * 18 + 9 * 3 = 120 distinct registers. A DRO codemap holds at most
  // 126, so logs drawn from this list can still go through encode_dro.
  std::vector<uint8_t> r = {0x01, 0x08, 0xBD};
  // Operator offsets come in three groups of six; 6, 7, 14 and 15 are gaps in the OPL2 register
  // map and are left out.
  for (int base : {0x20, 0x40, 0x60, 0x80, 0xE0})
    for (int op : {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 16, 17, 18, 19, 20, 21}) r.push_back(uint8_t(base + op));
  for (int ch = 0; ch < 9; ++ch)
    for (int base : {0xA0, 0xB0, 0xC0}) r.push_back(uint8_t(base + ch));
  return r;
}

// A song-like stream: bursts of writes at tick times, some at the same
// sample, gaps of up to `max_gap` samples.
ChipLog make_log(unsigned seed, size_t count, uint64_t max_gap = 2000) {
  // The same seed gives the same stream on every run: mt19937's output is fixed by the standard,
  // and the braces in the push_back below evaluate the random draws left to right.
  std::mt19937 rng(seed);
  auto regs = opl2_registers();
  ChipLog log;
  uint64_t t = rng() % 100;
  for (size_t i = 0; i < count; ++i) {
    // Time moves on about one draw in three, by 1 to max_gap samples; otherwise the write shares
    // the previous one's sample. Time never goes back, so the writes stay in order.
    if (rng() % 3 == 0) t += 1 + rng() % max_gap;
    log.writes.push_back(ChipWrite{t, regs[rng() % regs.size()], uint8_t(rng())});
  }
  // The length lies 1 to 5000 samples past the last write, so the loop point taken below is always
  // before the end.
  log.total_samples = t + 1 + rng() % 5000;
  log.has_loop = true;
  // The loop starts exactly on a write a third of the way in. This indexes the vector, so count
  // must be at least 1.
  log.loop_sample = log.writes[count / 3].sample;
  log.title = "Velda test tune";
  return log;
}

// Compresses in one call. The checks are EXPECT, not ASSERT, because ASSERT returns without a
// value and so can't be used in a function that returns one.
Bytes gzip(const Bytes& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // wrapper.
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case size, so a single deflate with Z_FINISH has room to reach
  // Z_STREAM_END. With too little room it would return Z_OK and the check below would fail.
  Bytes out(deflateBound(&zs, in.size()) + 64);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = uInt(in.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The casts come before the shifts because a byte promotes to int, where a top byte of 80h or more
// shifted by 24 would not fit. Nothing checks the range: b must hold four bytes from `at`.
uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
// Overwrites four existing bytes, low byte first. It does not grow the buffer, so callers size it
// beforehand.
void set32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// A VGM 1.51 header (0x80 bytes, data at 0x80) followed by `cmds`; EOF
// offset filled in.
Bytes vgm_file(const Bytes& cmds, uint32_t clock = 3579545) {
  // Fields not set below stay zero, which read_vgm takes as no loop and no GD3 tag. The sample
  // total at 18h is zero too, so a file with waits gets a warning unless the test fills that field
  // in.
  Bytes v(0x80 + cmds.size(), 0);
  std::copy(cmds.begin(), cmds.end(), v.begin() + 0x80);
  std::memcpy(v.data(), "Vgm ", 4);
  set32(v, 0x08, 0x151);
  // VGM offsets count from the field that holds them. Here 80h - 34h = 4Ch is stored, and the
  // reader adds 34h back to reach 80h.
  set32(v, 0x34, 0x80 - 0x34);
  set32(v, 0x50, clock);
  set32(v, 0x04, uint32_t(v.size() - 4));
  return v;
}

// Turns a rejection into its text so that a table of cases can search it. Only Error is caught;
// another exception type escapes and fails the test. The text for accepted input contains none of
// the expected reasons, so a file wrongly accepted shows up as a mismatch.
std::string error_of(const Bytes& b) {
  try {
    read_chip_log(b);
  } catch (const Error& e) {
    return e.what();
  }
  return "(accepted)";
}

}  // namespace

// ---------------------------------------------------------------- time

TEST(ChipTime, ConversionsRoundToNearest) {
  // 44100 Hz and the chip rate 3579545/72 Hz meet every 3579545 chip samples.
  EXPECT_EQ(chip_to_vgm(3579545), 3175200u);
  // 3175200 is 44100 * 72, so one VGM sample is 3579545 / 3175200, about 1.1273 chip samples. The
  // next two checks are 1 and 4 times that, rounded.
  EXPECT_EQ(vgm_to_chip(3175200), 3579545u);
  EXPECT_EQ(vgm_to_chip(1), 1u);      // 1.127...
  EXPECT_EQ(vgm_to_chip(4), 5u);      // 4.509...
  EXPECT_EQ(ms_to_chip(1000), 49716u);  // 49715.90...
  EXPECT_EQ(chip_to_ms(49716), 1000u);
  // Half a millisecond is about 24.86 chip samples, so 24 and 25 are the neighbours on either side
  // of the rounding point.
  EXPECT_EQ(chip_to_ms(24), 0u);      // 0.4827 ms
  EXPECT_EQ(chip_to_ms(25), 1u);      // 0.5028 ms
  // Far out, no overflow and still exact.
  EXPECT_EQ(chip_to_vgm(uint64_t(3579545) * 1000000), uint64_t(3175200) * 1000000);
}

// ---------------------------------------------------------------- VGM

TEST(Vgm, RoundTripIsExactOnTheVgmTimeGrid) {
  // Every 44100 Hz instant maps to one chip sample; streams made of such
  // samples come back unchanged.
  ChipLog log = make_log(1, 3000);
  // Going to VGM time and back puts a sample on the grid, and a second trip leaves it there: 5
  // becomes VGM sample 4 (4.435), and 4 becomes 5 again (4.509). Rounding keeps the order, so the
  // writes still never go back in time.
  for (auto& w : log.writes) w.sample = vgm_to_chip(chip_to_vgm(w.sample));
  log.total_samples = vgm_to_chip(chip_to_vgm(log.total_samples));
  log.loop_sample = vgm_to_chip(chip_to_vgm(log.loop_sample));
  Bytes vgm = encode_vgm(log);
  ChipLog back = read_vgm(vgm.data(), vgm.size());
  EXPECT_EQ(back.writes, log.writes);
  EXPECT_EQ(back.total_samples, log.total_samples);
  EXPECT_TRUE(back.has_loop);
  EXPECT_EQ(back.loop_sample, log.loop_sample);
  EXPECT_EQ(back.title, log.title);
  // The message is evaluated only when the check fails, and then warnings has an element to index.
  // No warnings also means that the header's sample total equals the sum of the waits.
  EXPECT_TRUE(back.warnings.empty()) << back.warnings[0];
}

TEST(Vgm, RoundTripOfAnyStreamIsWithinOneChipSampleWithoutDrift) {
  // 44100 Hz is coarser than the chip rate, so a sample can move by one, but
  // never more, however long the stream (waits come from absolute positions).
  ChipLog log = make_log(2, 40000, 30000);  // about 2 hours
  Bytes vgm = encode_vgm(log);
  ChipLog back = read_vgm(vgm.data(), vgm.size());
  // This has to stop the test on a mismatch, since the loop below indexes both vectors by the same
  // count.
  ASSERT_EQ(back.writes.size(), log.writes.size());
  for (size_t i = 0; i < log.writes.size(); ++i) {
    EXPECT_EQ(back.writes[i].reg, log.writes[i].reg);
    EXPECT_EQ(back.writes[i].value, log.writes[i].value);
    // Rounding to a VGM sample moves a position by at most half of 1.127, or 0.564 chip samples;
    // rounding back adds at most 0.5, so the whole-number difference is at most 1. The casts to
    // signed come before the subtraction, which would otherwise wrap for a sample that moved
    // earlier.
    ASSERT_LE(std::llabs(int64_t(back.writes[i].sample) - int64_t(log.writes[i].sample)), 1) << "write " << i;
  }
  EXPECT_LE(std::llabs(int64_t(back.total_samples) - int64_t(log.total_samples)), 1);
  EXPECT_LE(std::llabs(int64_t(back.loop_sample) - int64_t(log.loop_sample)), 1);
}

TEST(Vgm, HeaderFieldsAndLoopPoint) {
  ChipLog log;
  // Two writes share sample 1000, the loop point, so the test can tell whether the loop starts at
  // the first of them.
  log.writes = {{0, 0x01, 0x20}, {1000, 0xA0, 0x41}, {1000, 0xB0, 0x32}, {5000, 0xB0, 0x12}};
  log.total_samples = 9000;
  log.has_loop = true;
  log.loop_sample = 1000;
  Bytes v = encode_vgm(log);
  EXPECT_EQ(std::memcmp(v.data(), "Vgm ", 4), 0);
  EXPECT_EQ(le32(v, 0x04), v.size() - 4);
  EXPECT_GE(le32(v, 0x08), 0x151u);
  EXPECT_EQ(le32(v, 0x50), 3579545u);
  EXPECT_EQ(le32(v, 0x14), 0u);  // no title, no GD3
  EXPECT_EQ(le32(v, 0x18), chip_to_vgm(9000));
  // The loop length runs from the loop point to the end in VGM samples: 7983 - 887 = 7096.
  EXPECT_EQ(le32(v, 0x20), chip_to_vgm(9000) - chip_to_vgm(1000));
  size_t data = 0x34 + le32(v, 0x34);
  size_t loop = 0x1C + le32(v, 0x1C);
  // The first command: the write at sample 0. The loop starts at the first
  // write of sample 1000, after its wait.
  EXPECT_EQ(Bytes(v.begin() + data, v.begin() + data + 3), (Bytes{0x5A, 0x01, 0x20}));
  EXPECT_EQ(Bytes(v.begin() + loop, v.begin() + loop + 3), (Bytes{0x5A, 0xA0, 0x41}));
  // 887 samples is over 16 and is neither 735 nor 882, so put_wait emits 61h with a 16-bit count:
  // 61 77 03. These bytes lie before the loop point, so a repeat does not wait through them again.
  EXPECT_EQ(v[loop - 3], 0x61);
  EXPECT_EQ(v[loop - 2] | v[loop - 1] << 8, int(chip_to_vgm(1000)));
  EXPECT_EQ(v.back(), 0x66);
}

TEST(Vgm, LoopAfterTheLastWriteStartsWithTheFinalWait) {
  ChipLog log;
  // With no write at or after the loop sample, encode_vgm places the loop once its write loop is
  // done. The positions 2000 and 4000 become VGM samples 1774 and 3548, leaving a final wait of
  // 1774.
  log.writes = {{0, 0xB0, 0x20}};
  log.total_samples = 4000;
  log.has_loop = true;
  log.loop_sample = 2000;
  Bytes v = encode_vgm(log);
  size_t loop = 0x1C + le32(v, 0x1C);
  // A three-byte wait and the end command are all that follow the loop point. The assertion also
  // guards the indexing below.
  ASSERT_EQ(loop + 4, v.size());
  EXPECT_EQ(v[loop], 0x61);  // wait from the loop point to the end, then 66h
  EXPECT_EQ(v[loop + 3], 0x66);
  ChipLog back = read_vgm(v.data(), v.size());
  EXPECT_TRUE(back.has_loop);
  EXPECT_LE(std::llabs(int64_t(back.loop_sample) - 2000), 1);
}

TEST(Vgm, TitleGoesToGd3AsUtf16AndBack) {
  ChipLog log;
  // The stream has no writes, only a length, which is enough to carry a title.
  log.total_samples = 100;
  log.title = "Caf\xC3\xA9 \xE2\x99\xAA \xF0\x9D\x84\x9E";  // e-acute, a note, a clef outside the BMP
  Bytes v = encode_vgm(log);
  size_t gd3 = 0x14 + le32(v, 0x14);
  ASSERT_EQ(std::memcmp(v.data() + gd3, "Gd3 ", 4), 0);
  EXPECT_EQ(le32(v, gd3 + 4), 0x100u);
  // "Café ♪ " is 7 units, the clef a surrogate pair, then the terminator and
  // ten empty strings.
  EXPECT_EQ(le32(v, gd3 + 8), (7 + 2 + 1 + 10) * 2u);
  // Text starts 12 bytes into the tag, after the ident, version and length. Unit 7 is the clef's
  // first half, and the extra 1 picks its high byte: U+1D11E is stored as D834h DD1Eh.
  EXPECT_EQ(v[gd3 + 12 + 7 * 2 + 1], 0xD8);  // high surrogate
  EXPECT_EQ(read_vgm(v.data(), v.size()).title, log.title);
  // Bytes that are not UTF-8 (say, a code-page description) become U+FFFD.
  log.title = "A\x82Z";
  // 82h is a continuation byte with no lead byte. put_gd3_string replaces just that byte and goes
  // on with the next, so the Z survives.
  v = encode_vgm(log);
  EXPECT_EQ(read_vgm(v.data(), v.size()).title, "A\xEF\xBF\xBDZ");
}

TEST(Vgm, OtherChipsCommandsAreSkippedByLength) {
  // Each foreign command carries a 5Ah byte among its operands where a
  // reader that miscounts would find a stray YM3812 write.
  Bytes cmds = {
      0x5A, 0x20, 0x01,                                      // t=0
      0x50, 0x5A,                                            // SN76489
      0x30, 0x5A, 0x4F, 0x5A,                                // second SN76489, GG stereo
      0x40, 0x5A, 0x5A, 0x52, 0x5A, 0x5A, 0x5F, 0x5A, 0x5A,  // 2-operand chips
      0x67, 0x66, 0x00, 0x05, 0x00, 0x00, 0x00, 0x5A, 0x5A, 0x5A, 0x5A, 0x66,  // data block
      0x68, 0x66, 0x00, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,  // PCM RAM write
      0x90, 0x5A, 0x5A, 0x5A, 0x5A, 0x91, 0x5A, 0x5A, 0x5A, 0x5A,
      0x92, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
      0x93, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A,
      0x94, 0x5A, 0x95, 0x5A, 0x5A, 0x5A, 0x5A,
      0xA0, 0x5A, 0x5A, 0xAA, 0x5A, 0x5A,                    // AY8910, second YM3812
      0xC0, 0x5A, 0x5A, 0x5A, 0xD0, 0x5A, 0x5A, 0x5A,
      0xE0, 0x5A, 0x5A, 0x5A, 0x5A, 0xFF, 0x5A, 0x5A, 0x5A, 0x5A,
      0x61, 0x10, 0x00,                                      // wait 16
      0x5A, 0x40, 0x02,                                      // t=16
      0x75, 0x85,                                            // wait 6, DAC write + wait 5
      0x5A, 0x60, 0x03,                                      // t=27
      0x62, 0x63,                                            // 735 + 882
      0x5A, 0x80, 0x04,                                      // t=1644
      0x66};
  // The times add up from the waits: 16, then 75h for 5 + 1 = 6 and 85h for 5, giving 27, then 735
  // + 882 for 1644.
  Bytes v = vgm_file(cmds);
  // The header total has to match the waits, or read_vgm would add a second warning and break the
  // count checked below.
  set32(v, 0x18, 1644);
  ChipLog log = read_vgm(v.data(), v.size());
  std::vector<ChipWrite> want = {{0, 0x20, 0x01},
                                 {vgm_to_chip(16), 0x40, 0x02},
                                 {vgm_to_chip(27), 0x60, 0x03},
                                 {vgm_to_chip(1644), 0x80, 0x04}};
  EXPECT_EQ(log.writes, want);
  EXPECT_EQ(log.total_samples, vgm_to_chip(1644));
  ASSERT_EQ(log.warnings.size(), 1u);
  EXPECT_NE(log.warnings[0].find("second YM3812"), std::string::npos);
}

TEST(Vgm, VgzIsReadThroughZlib) {
  ChipLog log = make_log(3, 500);
  Bytes vgm = encode_vgm(log);
  Bytes vgz = gzip(vgm);
  ASSERT_EQ(detect_format(vgz), Format::Vgz);
  // The zipped file is compared with the plain VGM read back, not with `log`, because encoding has
  // already moved samples to the 44100 Hz grid.
  ChipLog a = read_vgm(vgm.data(), vgm.size());
  ChipLog b = read_chip_log(vgz);
  EXPECT_EQ(b.writes, a.writes);
  EXPECT_EQ(b.total_samples, a.total_samples);
  EXPECT_EQ(b.loop_sample, a.loop_sample);
  EXPECT_EQ(b.title, a.title);
  // A small bound on the inflated size is enforced.
  EXPECT_THROW(read_vgz(vgz.data(), vgz.size(), vgm.size() - 1), Error);
  // The limit is inclusive: a bound equal to the inflated size passes, and one byte less throws.
  EXPECT_NO_THROW(read_vgz(vgz.data(), vgz.size(), vgm.size()));
}

TEST(Vgm, ForeignYm3812ClockIsKeptWithAWarning) {
  // The data has no waits and the header total is zero, so the clock is the only thing to warn
  // about.
  Bytes v = vgm_file({0x5A, 0xB0, 0x20, 0x66}, 3600000);
  ChipLog log = read_vgm(v.data(), v.size());
  EXPECT_EQ(log.writes.size(), 1u);
  ASSERT_FALSE(log.warnings.empty());
  EXPECT_NE(log.warnings[0].find("3600000"), std::string::npos);
}

// ---------------------------------------------------------------- DRO

TEST(Dro, RoundTripIsExactOnTheMillisecondGridAndWithin25SamplesOtherwise) {
  // DRO counts milliseconds; one is 49.7 chip samples, so rounding to the
  // nearest moves a sample by at most 25.
  ChipLog log = make_log(4, 20000, 40000);
  Bytes dro = encode_dro(log);
  ChipLog back = read_dro(dro.data(), dro.size());
  ASSERT_EQ(back.writes.size(), log.writes.size());
  for (size_t i = 0; i < log.writes.size(); ++i) {
    EXPECT_EQ(back.writes[i].reg, log.writes[i].reg);
    EXPECT_EQ(back.writes[i].value, log.writes[i].value);
    // Sample 25 shows the limit: it is 0.5028 ms, rounds to 1 ms, and reads back as sample 50.
    ASSERT_LE(std::llabs(int64_t(back.writes[i].sample) - int64_t(log.writes[i].sample)), 25) << "write " << i;
  }
  EXPECT_LE(std::llabs(int64_t(back.total_samples) - int64_t(log.total_samples)), 25);
  EXPECT_TRUE(back.warnings.empty());

  // With every time on a whole millisecond, a second trip changes nothing, so the comparison can
  // be exact.
  for (auto& w : log.writes) w.sample = ms_to_chip(chip_to_ms(w.sample));
  log.total_samples = ms_to_chip(chip_to_ms(log.total_samples));
  dro = encode_dro(log);
  back = read_dro(dro.data(), dro.size());
  EXPECT_EQ(back.writes, log.writes);
  EXPECT_EQ(back.total_samples, log.total_samples);
}

TEST(Dro, Version2HeaderCodemapAndDelayCodes) {
  ChipLog log;
  // 70000 ms gap: long delays of 256 * 256 ms and 17 * 256 ms, then 112 ms short.
  log.writes = {{0, 0xB0, 0x20}, {0, 0x20, 0x01}, {ms_to_chip(70000), 0xB0, 0x00}};
  log.total_samples = ms_to_chip(70001);
  Bytes d = encode_dro(log);
  EXPECT_EQ(std::memcmp(d.data(), "DBRAWOPL", 8), 0);
  EXPECT_EQ(d[8] | d[9] << 8, 2);
  EXPECT_EQ(d[10] | d[11] << 8, 0);
  EXPECT_EQ(d[0x14], 0);  // OPL2
  EXPECT_EQ(le32(d, 0x10), 70001u);
  ASSERT_EQ(d[0x19], 2);  // codemap: the two registers used, ascending
  EXPECT_EQ(d[0x1A], 0x20);
  EXPECT_EQ(d[0x1B], 0xB0);
  // The delay codes follow the codemap indexes 0 and 1, so a pair's first byte tells a delay from
  // a register write.
  uint8_t sh = d[0x17], lo = d[0x18];
  EXPECT_EQ(sh, 2);
  EXPECT_EQ(lo, 3);
  Bytes pairs(d.begin() + 0x1C, d.end());
  // Index 1 is B0h and 0 is 20h, as the map is sorted although B0h was written first. Delay
  // operands hold one less than the count: 255 and 16 give 256 + 17 = 273 units of 256 ms, or
  // 69888 ms, and 111 gives 112 ms, together 70000. The closing delay of 1 ms reaches the total
  // length.
  Bytes want = {1, 0x20, 0, 0x01, lo, 255, lo, 16, sh, 111, 1, 0x00, sh, 0};
  EXPECT_EQ(pairs, want);
  // This field counts pairs, not bytes: 14 bytes make 7.
  EXPECT_EQ(le32(d, 0x0C), want.size() / 2);
}

TEST(Dro, Version1CodesAndBankSwitching) {
  Bytes d(0x18, 0);
  std::memcpy(d.data(), "DBRAWOPL", 8);
  d[10] = 1;                  // version 0.1
  // Version 1 keeps the milliseconds at 0Ch and the data's byte count at 10h. Version 2 has the
  // pair count at 0Ch and the milliseconds at 10h.
  set32(d, 0x0C, 1 + 300 + 2);  // ms
  set32(d, 0x14, 1);          // OPL3
  // Bytes 00h to 04h are commands, so a write to register 01h needs the 04h escape. Delay operands
  // hold one less than the wait, low byte first: 2Bh 01h is 299, for 300 ms. 03h selects the high
  // bank until 02h switches back.
  Bytes data = {0x20, 0x01,           // t=0
                0x00, 0x00,           // wait 1 ms
                0x04, 0x01, 0x20,     // escaped write to register 01h
                0x01, 0x2B, 0x01,     // wait 300 ms
                0x03, 0xB0, 0x11,     // high bank: dropped
                0x02, 0xB0, 0x22,     // t=301
                0x00, 0x01};          // wait 2 ms
  d.insert(d.end(), data.begin(), data.end());
  set32(d, 0x10, uint32_t(data.size()));
  ChipLog log = read_chip_log(d);
  std::vector<ChipWrite> want = {{0, 0x20, 0x01}, {ms_to_chip(1), 0x01, 0x20}, {ms_to_chip(301), 0xB0, 0x22}};
  EXPECT_EQ(log.writes, want);
  EXPECT_EQ(log.total_samples, ms_to_chip(303));
  ASSERT_EQ(log.warnings.size(), 1u);
  EXPECT_NE(log.warnings[0].find("dropped"), std::string::npos);

  // Early captures: a one-byte hardware type, data from 15h.
  Bytes old(d.begin(), d.begin() + 0x15);
  // The header now ends with this byte. The byte count at 10h covers the data alone, so it still
  // holds for the shorter header.
  old[0x14] = 0;
  old.insert(old.end(), data.begin(), data.end());
  log = read_chip_log(old);
  EXPECT_EQ(log.writes, want);
}

TEST(Dro, Version2HighBankWritesAreDropped) {
  Bytes d(0x1A, 0);
  std::memcpy(d.data(), "DBRAWOPL", 8);
  d[8] = 2;
  d[0x14] = 2;  // OPL3
  // These delay codes do not directly follow the one-entry codemap, so the reader must take them
  // from the header.
  d[0x17] = 0x10;
  d[0x18] = 0x11;
  d[0x19] = 1;
  d.push_back(0xB0);  // codemap
  // The pairs write B0h, wait 9 + 1 = 10 ms, write with bit 7 set, which selects the high bank,
  // and write B0h again. Only the third is dropped.
  Bytes pairs = {0x00, 0x20, 0x10, 0x09, 0x80, 0x30, 0x00, 0x21};
  d.insert(d.end(), pairs.begin(), pairs.end());
  set32(d, 0x0C, 4);
  set32(d, 0x10, 10);
  ChipLog log = read_dro(d.data(), d.size());
  std::vector<ChipWrite> want = {{0, 0xB0, 0x20}, {ms_to_chip(10), 0xB0, 0x21}};
  EXPECT_EQ(log.writes, want);
  EXPECT_EQ(log.warnings.size(), 1u);
}

TEST(Dro, MoreRegistersThanTheCodemapHoldsIsAnError) {
  ChipLog log;
  // Bit 7 of a code selects the bank, leaving 128 codes. Two of them go to delays, so 126
  // registers fit and 127 do not.
  for (int r = 0; r < 127; ++r) log.writes.push_back({0, uint8_t(r), 0});
  EXPECT_THROW(encode_dro(log), Error);
  log.writes.pop_back();
  EXPECT_NO_THROW(encode_dro(log));
}

// ---------------------------------------------------------------- native log

TEST(NativeLog, RoundTripIsExact) {
  ChipLog log = make_log(5, 5000);
  Bytes t = encode_native_log(log);
  // The native log stores chip samples as they are, so no time grid has to be applied before
  // comparing.
  ChipLog back = read_native_log(t.data(), t.size());
  EXPECT_EQ(back.writes, log.writes);
  EXPECT_EQ(back.total_samples, log.total_samples);
  // Lines look like "1234 b0 2d".
  ChipLog one;
  one.writes = {{1234, 0xB0, 0x2D}};
  one.total_samples = 2000;
  EXPECT_EQ(encode_native_log(one), text("1234 b0 2d\nend 2000\n"));
}

TEST(NativeLog, AcceptsBlankLinesTabsCrlfAndShortHex) {
  // Samples are decimal, while registers and values are hex of one or two digits in either case.
  Bytes in = text("\n0 1 20\r\n\n  5\tB0   2d  \n5 a0 FF\n\nend 9\n\n");
  ChipLog log = read_native_log(in.data(), in.size());
  std::vector<ChipWrite> want = {{0, 0x01, 0x20}, {5, 0xB0, 0x2D}, {5, 0xA0, 0xFF}};
  EXPECT_EQ(log.writes, want);
  EXPECT_EQ(log.total_samples, 9u);
  // Without an "end" line the stream ends at its last write.
  Bytes t = text("7 b0 20\n");
  EXPECT_EQ(read_native_log(t.data(), t.size()).total_samples, 7u);
}

// ---------------------------------------------------------------- detection

TEST(DetectFormat, ByContentOnly) {
  // A gzip wrapper alone is not enough to be taken for VGZ: the contents must inflate to a VGM,
  // and a bare three-byte gzip start stays unknown.
  ChipLog log = make_log(6, 50);
  struct Case {
    Bytes bytes;
    Format want;
  } cases[] = {
      {text("RAD by someone"), Format::Module},
      {encode_vgm(log), Format::Vgm},
      {gzip(encode_vgm(log)), Format::Vgz},
      {gzip(text("not a vgm at all")), Format::Unknown},
      {encode_dro(log), Format::Dro},
      {encode_native_log(log), Format::NativeLog},
      {text("\n\nend 100\n"), Format::NativeLog},
      {text("hello world\n"), Format::Unknown},
      {text("12 b0\n"), Format::Unknown},
      {Bytes{}, Format::Unknown},
      {Bytes{0x1F}, Format::Unknown},
      {Bytes{0x1F, 0x8B, 0x08}, Format::Unknown},
  };
  // The message shows at most the first 12 bytes, clamped because some cases are shorter or empty.
  for (const auto& c : cases)
    EXPECT_EQ(detect_format(c.bytes), c.want) << std::string(c.bytes.begin(), c.bytes.begin() + std::min<size_t>(c.bytes.size(), 12));
}

// ---------------------------------------------------------------- bad input

TEST(BadInput, EachIsRejectedWithItsReason) {
  ChipLog log = make_log(7, 40);
  const Bytes vgm = encode_vgm(log);
  const Bytes dro = encode_dro(log);
  // Takes the buffer by value, so each case damages its own copy and the good files stay intact
  // for the next one.
  auto with = [](Bytes b, size_t at, uint32_t v) {
    set32(b, at, v);
    return b;
  };
  auto cut = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); };
  Bytes vgm_no_end = vgm_file({0x5A, 0x20, 0x01, 0x61, 0x10, 0x00});
  // The clock field is still filled in here; read_vgm ignores it because it looks at 50h only from
  // version 1.51 on.
  Bytes vgm150 = with(vgm_file({0x66}), 0x08, 0x150);
  // Stops right after the codemap length at 19h, so the map it announces is absent.
  Bytes dro_v2_short(dro.begin(), dro.begin() + 0x1A);

  // Two cases rest on read_vgm's header rules. A data offset of 0Ch puts the data at 40h, so the
  // clock at 50h no longer counts as header and reads as zero. The loop offset inside a command is
  // an error only because the loop length is zero too; with a usable length the loop would be
  // placed by that.
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;  // part of the reason
  } cases[] = {
      {"vgm header cut", cut(vgm, 0x30), "shorter than the 64-byte header"},
      {"vgm body cut", cut(vgm, vgm.size() - 20), "truncated"},
      {"vgm eof offset past end", with(vgm, 0x04, uint32_t(vgm.size() + 100)), "truncated"},
      {"vgm data offset past end", with(vgm, 0x34, 0x7FFFFFF0), "data offset"},
      {"vgm without ym3812 clock", with(vgm, 0x50, 0), "no YM3812"},
      {"vgm 1.50 has no ym3812", vgm150, "no YM3812"},
      {"vgm data over the clock field", with(vgm, 0x34, 0x0C), "no YM3812"},
      {"vgm without end command", vgm_no_end, "without the end command"},
      {"vgm unknown command", vgm_file({0x5A, 0x20, 0x01, 0x01, 0x66}), "unknown command 01h"},
      {"vgm command cut off", vgm_file({0x5A, 0x20}), "cut off"},
      {"vgm data block too long", vgm_file({0x67, 0x66, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x66}), "cut off"},
      {"vgm loop inside a command", with(vgm_file({0x5A, 0x20, 0x01, 0x66}), 0x1C, 0x80 - 0x1C + 1), "loop offset"},
      {"vgm gd3 past end", with(vgm, 0x14, 0x7FFFFFF0), "GD3"},
      {"vgm gd3 bad ident", with(vgm, 0x14, 0x40 - 0x14), "GD3"},
      {"vgz corrupt", [&] { Bytes z = gzip(vgm); z[z.size() / 2] ^= 0xFF; z[z.size() / 2 + 1] ^= 0x55; return z; }(), "gzip"},
      {"vgz truncated", cut(gzip(vgm), gzip(vgm).size() / 2), "gzip"},
      {"dro v2 pairs past end", with(dro, 0x0C, 0x7FFFFFFF), "truncated"},
      {"dro v2 header cut", cut(dro, 0x15), "header is truncated"},
      {"dro v2 codemap cut", cut(dro_v2_short, 0x1A), "codemap is truncated"},
      {"dro v2 code not in map", [&] { Bytes d = dro; d[0x1A + d[0x19]] = 0x7C; return d; }(), "not in the codemap"},
      {"dro v2 compressed", [&] { Bytes d = dro; d[0x16] = 1; return d; }(), "compressed"},
      {"dro v2 bad hardware", [&] { Bytes d = dro; d[0x14] = 7; return d; }(), "hardware"},
      {"dro unknown version", [&] { Bytes d = dro; d[8] = 3; return d; }(), "unsupported version 3.0"},
      {"dro v1 data past end", [&] {
         Bytes d(0x18, 0); std::memcpy(d.data(), "DBRAWOPL", 8); d[10] = 1; set32(d, 0x10, 10); return d; }(), "truncated"},
      {"dro v1 command cut", [&] {
         // The byte count matches the data, but a 01h delay needs two operand bytes and has one.
         Bytes d(0x18, 0); std::memcpy(d.data(), "DBRAWOPL", 8); d[10] = 1; set32(d, 0x10, 2);
         d.push_back(0x01); d.push_back(0x05); return d; }(), "inside a command"},
      {"log sample goes back", text("10 b0 20\n9 b0 21\n"), "line 2: sample 9 is before"},
      {"log end before last write", text("10 b0 20\nend 5\n"), "line 2: length 5"},
      {"log text after end", text("1 b0 20\nend 5\n6 b0 00\n"), "after the \"end\""},
      {"log three hex digits", text("1 b00 20\n"), "more than two hex digits"},
      {"log missing value", text("1 b0 20\n2 b0\n"), "line 2: expected value"},
      {"log trailing junk", text("1 b0 20\n2 b0 20 xyz\n"), "unexpected text"},
      {"log sample overflow", text("1 b0 20\n99999999999999999999 b0 20\n"), "too large"},
      {"log end without number", text("1 b0 20\nend\n"), "after \"end\""},
      {"module", text("RAD by REALiTY!!"), "module"},
      {"unknown", text("just some text"), "not a chip log"},
  };
  for (const auto& c : cases) {
    std::string got = error_of(c.bytes);
    EXPECT_NE(got.find(c.message), std::string::npos) << c.name << ": got \"" << got << "\"";
  }
}

TEST(BadInput, EveryTruncationAndRandomDamageIsAcceptedOrRejectedCleanly) {
  // Run under the sanitizer build to see reads past the end; here any
  // exception other than Error, or a crash, fails.
  ChipLog log = make_log(8, 60);
  Bytes v1(0x18, 0);
  std::memcpy(v1.data(), "DBRAWOPL", 8);
  v1[10] = 1;
  // Holds each version 1 command once, 00h to 04h, along with plain writes, so that cuts and
  // damage can land in any of them.
  Bytes v1data = {0x20, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 0x03, 0xB0, 0x01, 0x02, 0x04, 0x01, 0x20};
  v1.insert(v1.end(), v1data.begin(), v1data.end());
  set32(v1, 0x10, uint32_t(v1data.size()));
  const Bytes samples[] = {encode_vgm(log), gzip(encode_vgm(log)), encode_dro(log), v1, encode_native_log(log)};
  std::mt19937 rng(99);
  for (const Bytes& full : samples) {
    // Runs from the empty input up to the whole file.
    for (size_t n = 0; n <= full.size(); ++n) {
      std::unique_ptr<uint8_t[]> exact(new uint8_t[n ? n : 1]);  // no slack after the last byte
      std::memcpy(exact.get(), full.data(), n);
      try {
        // The result is not looked at, because some cuts are still valid: a native log cut after a
        // complete line simply ends at its last write.
        read_chip_log(exact.get(), n);
      } catch (const Error&) {
      }
    }
    for (int round = 0; round < 3000; ++round) {
      // Damage starts from the intact file each round and does not build up.
      Bytes b = full;
      int hits = 1 + int(rng() % 4);
      // Hits may fall on the same byte or write back its old value, so a round can leave the file
      // as it was; acceptance is therefore as good an outcome as an Error.
      for (int k = 0; k < hits; ++k) b[rng() % b.size()] = uint8_t(rng());
      try {
        ChipLog got = read_chip_log(b);
        validate(got);  // whatever is accepted is a consistent stream
      } catch (const Error&) {
      }
    }
  }
}

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "chip/ym3812.h"
#include "chip/blocks.h"
#include "chip/timers.h"
#include "chip_test_util.h"

namespace velda::chip::test {
namespace {

// The DAC gets a 10-bit mantissa and 3-bit exponent: the 16-bit sum loses
// the low bits that do not fit (toward minus infinity); the sum is clipped.
TEST(Output, DacFloatingPointAndClipping) {
  const struct {
    int32_t sum;
    int16_t heard;
  } cases[] = {{0, 0},         {300, 300},       {511, 511},         {512, 512},     {513, 512},
               {1023, 1022},   {1027, 1024},     {4084, 4080},       {-1, -1},       {-512, -512},
               {-513, -514},   {-4085, -4088},   {16385, 16384},     {32767, 32704}, {-32768, -32768},
               {40000, 32704}, {-40000, -32768}, {-32700, -32704}};
  for (const auto& c : cases) EXPECT_EQ(detail::dac_output(c.sum), c.heard) << c.sum;
  // A block of words goes through the same stage: every word from well below
  // to well above 16 bits (a count that leaves a few for the tail).
  std::vector<int32_t> sums;
  for (int32_t v = -70000; v <= 70000; ++v) sums.push_back(v);
  for (const auto& c : cases) sums.push_back(c.sum);
  sums.push_back(INT32_MAX);
  sums.push_back(INT32_MIN);
  std::vector<int16_t> heard(sums.size());
  ASSERT_NE(sums.size() % 8, 0u);
  detail::dac_block(sums.data(), heard.data(), sums.size());
  for (size_t i = 0; i < sums.size(); ++i) ASSERT_EQ(heard[i], detail::dac_output(sums[i])) << sums[i];
}

// Nine full-scale voices in phase overflow 16 bits and are clipped.
TEST(Output, NineVoicesClip) {
  TestChip chip;
  for (int c = 0; c < 9; ++c) chip.sine_voice(c);
  for (int c = 0; c < 9; ++c) chip.key_on(c, 0x200, 3);
  const std::vector<int16_t> x = chip.run(20000);
  EXPECT_EQ(*std::max_element(x.begin(), x.end()), 32704);
  EXPECT_EQ(*std::min_element(x.begin(), x.end()), -32768);
}

// A small deterministic generator of register streams over the whole map.
struct Stream {
  uint32_t s;
  explicit Stream(uint32_t seed) : s(seed) {}
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  template <typename Chip>
  void write_some(Chip& chip, bool with_csm) {
    const int n = int(next() % 6);
    for (int i = 0; i < n; ++i) {
      uint8_t reg = uint8_t(next());
      uint8_t v = uint8_t(next());
      switch (next() % 6) {
        case 0: reg = uint8_t(0xb0 + next() % 9); break;   // keys
        case 1: reg = 0xbd; break;                          // rhythm
        case 2: reg = uint8_t(0x60 + next() % 0x16); v |= 0x80; break;
        case 3: reg = uint8_t(0xe0 + next() % 0x16); break;
        default: break;
      }
      if (reg == 0x08 && !with_csm) v &= 0x7f;
      if (reg == 0x04 && (next() & 1)) v = 0x01;
      chip.write(reg, v);
    }
  }
};

// The stretches are the frame definition, sample for sample, over random
// streams touching every register (rhythm, CSM and timers included), several
// writes at a time; with a level tap set (every other stream), their levels
// too, read and cleared after each call.
TEST(Output, StretchesMatchTheFrameDefinition) {
  long loud = 0, metered = 0;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    TestChip fast, ref;
    const bool tapped = seed % 2 == 0;
    Ym3812::Levels fast_levels{}, ref_levels{};
    Stream sa(seed), sb(seed);
    fast.write(0x01, 0x20);
    ref.write(0x01, 0x20);
    const bool csm = seed % 4 == 0;
    for (int step = 0; step < 400; ++step) {
      sa.write_some(fast, csm);
      sb.write_some(ref, csm);
      const size_t n = 1 + sa.next() % 3000;
      sb.next();
      std::vector<int16_t> a(n), b(n);
      detail::stretch_generate(fast.s, a.data(), n, tapped ? &fast_levels : nullptr);
      detail::frames_generate(ref.s, b.data(), n, tapped ? &ref_levels : nullptr);
      ASSERT_EQ(a, b) << "seed " << seed << " step " << step;
      if (tapped) {
        ASSERT_TRUE(std::equal(std::begin(fast_levels.channel), std::end(fast_levels.channel), ref_levels.channel) &&
                    std::equal(std::begin(fast_levels.drum), std::end(fast_levels.drum), ref_levels.drum))
            << "levels, seed " << seed << " step " << step;
        for (uint16_t v : ref_levels.channel) metered += v > 1000;
        for (uint16_t v : ref_levels.drum) metered += v > 1000;
        fast_levels = ref_levels = {};
      }
      for (int op = 0; op < detail::kOperators; ++op) {
        const detail::Operator &x = fast.s.op[op], &y = ref.s.op[op];
        ASSERT_TRUE(x.level == y.level && x.stage == y.stage && x.phase == y.phase && x.out == y.out &&
                    x.prev_out == y.prev_out)
            << "seed " << seed << " step " << step << " operator " << op;
      }
      for (int16_t v : a) loud += v > 1000 || v < -1000;
    }
  }
  EXPECT_GT(loud, 1000000);
  EXPECT_GT(metered, 1000);  // the levels compared were not all quiet
}

// A stretch may start while writes are still on their way to a few
// channels' slots (a player's key-off, instrument and key-on a few samples
// apart): the frame definition, sample for sample and level for level, for
// each kind of write, on channels whose slots take them early and late, FM
// with feedback and additive, with and without drums (channel 8's slots
// playing two of them).
TEST(Output, StretchesStartingAsWritesArriveMatchTheFrame) {
  constexpr uint8_t kOffset[9] = {0x00, 0x01, 0x02, 0x08, 0x09, 0x0a, 0x10, 0x11, 0x12};
  struct Write {
    uint8_t reg;  // channel register (A0h, B0h, C0h), or operator register + 1 for the carrier
    uint8_t value;
  };
  const struct {
    const char* name;
    std::vector<Write> first, then;  // `then` comes `gap` samples after `first`
  } cases[] = {
      {"key-off", {{0xb0, 0x12}}, {}},
      {"key-on", {{0xa0, 0x81}, {0xb0, 0x32}}, {}},
      {"note", {{0xb0, 0x12}}, {{0xa0, 0x41}, {0xb0, 0x2d}}},
      {"instrument and note",
       {{0xb0, 0x12}, {0x20, 0x62}, {0x21, 0xa1}, {0x40, 0x1c}, {0x41, 0x04}, {0x60, 0xc3}, {0x61, 0xf5},
        {0x80, 0x37}, {0x81, 0x26}, {0xe0, 0x01}, {0xe1, 0x02}, {0xc0, 0x0b}},
       {{0xa0, 0x41}, {0xb0, 0x2d}}},
      {"levels and multiple mid-note", {{0x40, 0x05}, {0x21, 0xc4}, {0x41, 0x10}}, {{0x20, 0xe3}}},
      {"carrier waveform and pitch", {{0xe1, 0x03}, {0xa0, 0x20}}, {{0xb0, 0x36}}},
      {"connection", {{0xc0, 0x0e}}, {{0xb0, 0x12}}},
  };
  int compared = 0;
  for (const auto& k : cases) {
    for (const int c : {0, 4, 8}) {
      for (const bool drums : {false, true}) {
        for (const unsigned gap : {1u, 2u, 3u}) {
          TestChip fast;
          fast.write(0x01, 0x20);
          fast.write(0xbd, drums ? 0xe0 : 0xc0);
          for (int ch = 0; ch < 9; ++ch) {
            for (const uint8_t op : {kOffset[ch], uint8_t(kOffset[ch] + 3)}) {
              fast.write(uint8_t(0x20 + op), uint8_t(0xe1 + ch % 3));
              fast.write(uint8_t(0x40 + op), uint8_t(op == kOffset[ch] ? 0x18 + ch : 0x02));
              fast.write(uint8_t(0x60 + op), 0xb4);
              fast.write(uint8_t(0x80 + op), 0x45);
              fast.write(uint8_t(0xe0 + op), uint8_t(ch % 4));
            }
            fast.write(uint8_t(0xc0 + ch), uint8_t(((ch * 3) % 8) << 1 | (ch == 4)));  // channel 4 additive
            fast.write(uint8_t(0xa0 + ch), uint8_t(0x30 + 23 * ch));
            fast.write(uint8_t(0xb0 + ch), uint8_t(0x31 + (ch % 4) * 4));
          }
          fast.skip(3000);
          TestChip ref = fast;
          const auto write = [&](const std::vector<Write>& w) {
            for (const Write& x : w) {
              const uint8_t reg = x.reg >= 0xa0 && x.reg < 0xd0 ? uint8_t(x.reg + c)
                                                               : uint8_t((x.reg & 0xfe) + kOffset[c] + 3 * (x.reg & 1));
              fast.write(reg, x.value);
              ref.write(reg, x.value);
            }
          };
          const bool tapped = gap == 2;
          Ym3812::Levels fast_levels{}, ref_levels{};
          const auto compare = [&](size_t n, const char* at) {
            std::vector<int16_t> a(n), b(n);
            detail::stretch_generate(fast.s, a.data(), n, tapped ? &fast_levels : nullptr);
            detail::frames_generate(ref.s, b.data(), n, tapped ? &ref_levels : nullptr);
            const std::string where = std::string(k.name) + ", channel " + std::to_string(c) + (drums ? ", drums" : "") +
                                      ", gap " + std::to_string(gap) + ", " + at;
            ASSERT_EQ(a, b) << where;
            ASSERT_TRUE(std::equal(std::begin(fast_levels.channel), std::end(fast_levels.channel), ref_levels.channel))
                << where;
            for (int op = 0; op < detail::kOperators; ++op) {
              const detail::Operator &x = fast.s.op[op], &y = ref.s.op[op];
              ASSERT_TRUE(x.level == y.level && x.stage == y.stage && x.phase == y.phase && x.out == y.out &&
                          x.prev_out == y.prev_out)
                  << where << ", operator " << op;
            }
            ++compared;
          };
          write(k.first);
          if (!k.then.empty()) {
            compare(gap, "between");
            write(k.then);
          }
          compare(9, "first stretch");
          write(k.first);
          compare(700, "long stretch");
          if (!k.then.empty()) {
            write(k.then);
            compare(12, "after");
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 300);
}

// Slow envelopes over the envelope counter's wrap (it skips a count there,
// and the low rates' steps move with it), rendered in stretches of many
// lengths: the frame definition, sample for sample and level for level.
TEST(Output, SlowEnvelopesOverTheCounterWrapMatchTheFrame) {
  TestChip fast;
  constexpr uint32_t kWrapFrame = 2 * detail::kEnvelopeCounterSpan;  // where the counter reads 3FFFFh + 1
  fast.skip(kWrapFrame - 30000);
  for (int c = 0; c < 9; ++c) {
    for (uint8_t op : {uint8_t(c % 3 + (c / 3) * 8), uint8_t(c % 3 + (c / 3) * 8 + 3)}) {
      const int k = 2 * c + (op % 8 >= 3);
      fast.write(uint8_t(0x20 + op), uint8_t(0x21 | ((k & 1) << 4)));              // KSR on every other one
      fast.write(uint8_t(0x40 + op), 0x04);
      fast.write(uint8_t(0x60 + op), uint8_t(0xf0 | (1 + k % 11)));                 // instant attack, decays 1-11
      fast.write(uint8_t(0x80 + op), 0xf4);                                         // down to the bottom
    }
    fast.write(uint8_t(0xc0 + c), 0x01);
    fast.write(uint8_t(0xa0 + c), uint8_t(0x40 + 17 * c));
    fast.write(uint8_t(0xb0 + c), uint8_t(0x20 | ((c % 8) << 2) | 1));
  }
  TestChip ref = fast;
  for (uint32_t done = 0, k = 0; done < 60000; ++k) {
    const size_t n = 9 + (k * 37) % 53;
    std::vector<int16_t> a(n), b(n);
    detail::stretch_generate(fast.s, a.data(), n, nullptr);
    detail::frames_generate(ref.s, b.data(), n, nullptr);
    ASSERT_EQ(a, b) << "at " << done;
    for (int op = 0; op < detail::kOperators; ++op) ASSERT_EQ(fast.s.op[op].level, ref.s.op[op].level) << op << " at " << done;
    done += uint32_t(n);
  }
}

// Through the face in calls of a few samples (the stretch ahead, rolled back
// at each write) and reading the status: the frame definition, sample for
// sample.
TEST(Output, ShortCallsMatchTheFrameDefinition) {
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    Ym3812 fast;
    TestChip ref;
    Stream sa(seed), sb(seed);
    fast.write(0x01, 0x20);
    ref.write(0x01, 0x20);
    const bool csm = seed % 4 == 0;
    for (int step = 0; step < 300; ++step) {
      sa.write_some(fast, csm);
      sb.write_some(ref, csm);
      const int calls = int(sa.next() % 200);
      sb.next();
      for (int c = 0; c < calls; ++c) {
        const size_t n = 1 + sa.next() % (c % 16 == 15 ? 300 : 4);
        sb.next();
        int16_t a[300], b[300];
        fast.generate(a, n);
        detail::frames_generate(ref.s, b, n, nullptr);
        ASSERT_TRUE(std::equal(a, a + n, b)) << "seed " << seed << " step " << step << " call " << c;
        ASSERT_EQ(fast.read_status(), detail::status_read(ref.s)) << "seed " << seed << " step " << step;
      }
    }
  }
}

// Writes to numbers that address nothing change nothing.
TEST(Output, UnusedRegistersAreIgnored) {
  TestChip a, b;
  for (TestChip* c : {&a, &b}) {
    c->sine_voice(0);
    c->key_on(0, 0x1a0, 4);
  }
  for (const uint8_t reg : {0x00, 0x05, 0x06, 0x07, 0x09, 0x1f, 0x26, 0x27, 0x36, 0x4e, 0x76, 0x9f, 0xa9, 0xaf, 0xb9,
                            0xbc, 0xbe, 0xc9, 0xcf, 0xd0, 0xdf, 0xe6, 0xf6, 0xff}) {
    b.write(reg, 0xff);
  }
  EXPECT_EQ(a.run(5000), b.run(5000));
}

// /IC clears the registers, the envelopes and the envelope counter but keeps
// the tremolo and vibrato counters, the timers' prescaler and the noise
// generator running.
TEST(Output, ResetKeepsTheLowFrequencyCountersAndNoise) {
  TestChip chip;
  chip.write(0xbd, 0xe0);
  chip.sine_voice(0);
  chip.key_on(0, 0x1a0, 4);
  chip.write(0x02, 0x10);
  chip.write(0x04, 0x01);
  chip.skip(12345);
  const detail::State before = chip.s;
  detail::registers_reset(chip.s);
  EXPECT_EQ(chip.s.vib_clock, before.vib_clock);
  EXPECT_EQ(chip.s.trem_clock, before.trem_clock);
  EXPECT_EQ(chip.s.timer_clock, before.timer_clock);
  EXPECT_EQ(chip.s.noise, before.noise);
  EXPECT_EQ(chip.s.tremolo_pos, before.tremolo_pos);
  EXPECT_EQ(chip.s.eg_clock, detail::kEnvelopeClockAtTimeZero);
  EXPECT_EQ(chip.s.rhythm, 0);
  EXPECT_FALSE(chip.s.timer1.running);
  for (const detail::Operator& o : chip.s.op) {
    EXPECT_EQ(o.level, 0x1ff);
    EXPECT_EQ(o.stage, detail::kRelease);
    EXPECT_EQ(o.key, 0);
  }
  const std::vector<int16_t> x = chip.run(2000);
  EXPECT_EQ(peak(x), 0);
}

// Through the face: a write lands before the next sample generated, and
// splitting generate() calls changes nothing.
TEST(Output, WritesApplyBeforeTheNextSample) {
  Ym3812 a, b;
  for (Ym3812* c : {&a, &b}) {
    c->write(0x23, 0x21);
    c->write(0x63, 0xf0);
    c->write(0x83, 0x0f);
    c->write(0xc0, 0x01);
    c->write(0xa0, 0x80);
  }
  std::vector<int16_t> x(3000), y(3000);
  a.generate(x.data(), 1000);
  a.write(0xb0, 0x32);
  a.generate(x.data() + 1000, 2000);
  b.generate(y.data(), 1000);
  b.write(0xb0, 0x32);
  for (size_t i = 1000; i < 3000; i += 7) b.generate(y.data() + i, std::min<size_t>(7, 3000 - i));
  EXPECT_EQ(x, y);
  EXPECT_EQ(peak(std::vector<int16_t>(x.begin(), x.begin() + 1000)), 0);
  EXPECT_GT(std::abs(x[1002]) + std::abs(x[1003]), 0);
}

// The level tap: the peak of what each voice adds to the sum; in rhythm mode
// the drums by name and channels 6-8 silent. Without a tap nothing changes.
TEST(Output, LevelTapPeaksPerVoiceAndDrum) {
  Ym3812 plain, tapped;
  Ym3812::Levels levels{};
  tapped.set_levels(&levels);
  for (Ym3812* c : {&plain, &tapped}) {
    c->write(0x23, 0x21);  // channel 0: a full-scale sine carrier
    c->write(0x63, 0xf0);
    c->write(0x83, 0x0f);
    c->write(0x43, 0x00);
    c->write(0x40, 0x3f);
    c->write(0x32, 0x21);  // tom-tom (operator 14) at TL 8: half of full scale, at twice the weight
    c->write(0x52, 0x08);
    c->write(0x72, 0xf0);
    c->write(0x92, 0x0f);
  }
  std::vector<int16_t> a(4000), b(4000);
  plain.generate(a.data(), 4);
  tapped.generate(b.data(), 4);
  for (Ym3812* c : {&plain, &tapped}) {
    c->write(0xa0, 0x00);
    c->write(0xb0, 0x31);
    c->write(0xa8, 0x00);
    c->write(0xb8, 0x11);
    c->write(0xbd, 0x24);
  }
  plain.generate(a.data() + 4, 3996);
  tapped.generate(b.data() + 4, 3996);
  EXPECT_EQ(a, b);
  EXPECT_EQ(levels.channel[0], 4085);  // the negative half-wave peak
  EXPECT_NEAR(levels.drum[Ym3812::Levels::kTomTom], 2 * 2042, 4);
  for (int c = 1; c < 9; ++c) EXPECT_EQ(levels.channel[c], 0) << c;
  for (int d : {Ym3812::Levels::kBassDrum, Ym3812::Levels::kSnare, Ym3812::Levels::kCymbal, Ym3812::Levels::kHiHat}) {
    EXPECT_EQ(levels.drum[d], 0) << d;
  }
  // Cleared by the caller, raised again by what comes next; no tap, no levels.
  levels = {};
  tapped.set_levels(nullptr);
  tapped.generate(b.data(), 100);
  EXPECT_EQ(levels.channel[0], 0);
}

}  // namespace
}  // namespace velda::chip::test

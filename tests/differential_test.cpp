// Random modules that keep the format's limits, played by the core and by
// the tests' own reference player with the same front-end actions: the two
// register streams must agree write for write, tick for tick.
#include <gtest/gtest.h>

#include <random>

#include "tests/fixture.h"
#include "tests/reference_player.h"

namespace velda::test {
namespace {

// Makes one random module per seed. Each choice is drawn from rng_ in sequence, so the same build
// repeats an image from its seed alone, and an added or moved draw changes what later draws give.
class ModuleMaker {
 public:
  explicit ModuleMaker(uint32_t seed) : rng_(seed) {}

  Bytes make() {
    ModuleBuilder b;
    int speed = chance(4) ? 0 : pick(1, 6);
    // flags() replaces the whole byte, so it has to come before description(), which adds bit 7.
    // In the other order the text would be stored without its flag.
    b.flags(static_cast<uint8_t>(speed | (chance(30) ? 0x20 : 0) | (chance(20) ? 0x40 : 0)));
    if (chance(40)) b.description(chance(30) ? "" : "made by the differential test");
    // Number 0 is left out because a 0 byte ends the instrument list. Numbers may repeat, and
    // entries may name an instrument that was not defined.
    for (int i = pick(0, 8); i > 0; --i) {
      Instrument inst{static_cast<uint8_t>(pick(1, 31)), {}};
      for (uint8_t& byte : inst.bytes) byte = static_cast<uint8_t>(pick(0, 255));
      b.instrument(inst);
    }
    int patterns = pick(1, 6);
    for (int p = 0; p < patterns; ++p) b.pattern(chance(15) ? std::vector<LineRecord>{} : pattern());
    b.orders(orders(patterns));
    return b.build();
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(0, 99) < percent; }

  std::vector<LineRecord> pattern() {
    std::vector<LineRecord> lines;
    // This counts draws, not lines: two draws of the same line give one record. At least one line
    // is set, and the scan from 0 to 63 keeps the records in ascending order.
    int records = chance(30) ? pick(20, 64) : pick(1, 14);
    std::vector<bool> used(64);
    for (int i = 0; i < records; ++i) used[pick(0, 63)] = true;
    for (int line = 0; line < 64; ++line) {
      if (!used[line]) continue;
      LineRecord rec{static_cast<uint8_t>(line), {}};
      // A record needs at least one entry, because the builder puts the end mark on the last one.
      // The same channel may come up twice in a line.
      for (int e = chance(20) ? pick(1, 9) : pick(1, 3); e > 0; --e) rec.entries.push_back(entry());
      lines.push_back(rec);
    }
    return lines;
  }

  // Effects weighted toward the ones that act, with parameters that make
  // slides meet their targets and lines end early.
  int effect() {
    static const int weights[16] = {14, 8, 8, 16, 1, 8, 1, 1, 1, 1, 10, 1, 10, 4, 1, 4};
    // The weights add up to 89, so r runs from 0 to 88. For r = 25, effect 0 takes off 14 and
    // effect 1 takes off 8, and the 3 left is below 8, so effect 2 is chosen. A changed weight
    // needs a changed upper bound.
    int r = pick(0, 88);
    for (int e = 0; e < 16; ++e) {
      if (r < weights[e]) return e;
      r -= weights[e];
    }
    return 0;
  }

  int param(int effect) {
    switch (effect) {
      case 0x1:
      case 0x2: return chance(70) ? pick(1, 20) : pick(0, 255);
      case 0x3: return chance(15) ? 0 : chance(70) ? pick(1, 16) : pick(0, 255);
      case 0xC: return chance(80) ? pick(0, 63) : pick(0, 255);
      case 0xD: return chance(60) ? pick(0, 63) : pick(0, 255);
      case 0xF: return chance(3) ? 0 : pick(1, 8);
      default: return pick(0, 255);
    }
  }

  Entry entry() {
    uint8_t channel = static_cast<uint8_t>(chance(70) ? pick(0, 2) : pick(0, 8));
    uint8_t note;
    int kind = pick(0, 99);
    // Of 100 draws, 25 give no note, 8 a key off, 3 a note field of 0, 13 or 14, and 64 a note
    // 1..12 in octaves 2..5. Bit 7 of the note byte adds 16 to the instrument number.
    if (kind < 25) note = 0;
    else if (kind < 33) note = static_cast<uint8_t>(pick(0, 15) << 4 | 0x0F);  // key off
    else if (kind < 36) note = static_cast<uint8_t>(pick(0, 15) << 4 | (pick(0, 2) == 0 ? 0 : pick(13, 14)));
    else note = static_cast<uint8_t>((chance(20) ? 0x80 : 0) | pick(2, 5) << 4 | pick(1, 12));
    if (note == 0 && kind >= 25) note = 0x80;  // an instrument 16..31 without a note field
    int e = effect();
    int instrument = chance(50) ? 0 : pick(1, 15);
    // For effect 0 a parameter is drawn too, but the builder does not store it.
    return {channel, note, static_cast<uint8_t>(instrument << 4 | e), static_cast<uint8_t>(param(e))};
  }

  // Pattern numbers and jump entries; every chain of jumps ends on a pattern.
  std::vector<uint8_t> orders(int patterns) {
    int count = pick(1, 9);
    std::vector<uint8_t> out(count);
    std::vector<bool> jump(count);
    for (int i = 0; i < count; ++i) jump[i] = chance(25);
    // One position must hold a pattern, or resolved could be empty and the pick below would have
    // no valid range.
    jump[pick(0, count - 1)] = false;
    std::vector<int> resolved;
    for (int i = 0; i < count; ++i) {
      if (!jump[i]) {
        out[i] = static_cast<uint8_t>(pick(0, patterns - 1));
        resolved.push_back(i);
      }
    }
    // A jump may only aim at a position already in resolved, which rules out loops. With jumps at
    // 0 and 2 of three positions, 0 must become 81h; 2 may then be 81h, or 80h, which reaches
    // position 1 through position 0.
    for (int i = 0; i < count; ++i) {
      if (!jump[i]) continue;
      out[i] = static_cast<uint8_t>(0x80 | resolved[pick(0, static_cast<int>(resolved.size()) - 1)]);
      resolved.push_back(i);
    }
    return out;
  }

  std::mt19937 rng_;
};

std::string show(const std::vector<Write>& w, size_t from, size_t n) {
  std::string out;
  char buf[24];
  for (size_t i = from; i < w.size() && i < from + n; ++i) {
    std::snprintf(buf, sizeof buf, " %02x<-%02x", w[i].reg, w[i].value);
    out += buf;
  }
  return out;
}

// Compares the writes made since the last call; false on the first mismatch.
bool same_since(const Recorder& rec, const ReferencePlayer& ref, size_t& seen, const std::string& where) {
  size_t n = rec.writes.size();
  // A differing count does not return yet, so that the loop below can still name the first write
  // that differs. Indexes run from the start of both streams, so neither list may be cleared
  // between calls.
  if (n != ref.writes.size()) {
    ADD_FAILURE() << where << ": " << n << " writes from the core, " << ref.writes.size()
                  << " from the reference; core from " << seen << ":" << show(rec.writes, seen, 12);
  }
  for (size_t i = seen; i < n && i < ref.writes.size(); ++i) {
    if (rec.writes[i].reg != ref.writes[i].reg || rec.writes[i].value != ref.writes[i].value) {
      ADD_FAILURE() << where << ": write " << i << " is " << std::hex << int(rec.writes[i].reg) << "<-"
                    << int(rec.writes[i].value) << ", the reference has " << int(ref.writes[i].reg) << "<-"
                    << int(ref.writes[i].value);
      return false;
    }
  }
  seen = n;
  return n == ref.writes.size();
}

TEST(Differential, RandomModulesMatchTheReferencePlayer) {
  const uint32_t kModules = 1000;
  const uint32_t kTicks = 3000;
  for (uint32_t seed = 1; seed <= kModules; ++seed) {
    Bytes image = ModuleMaker(seed).make();
    Rig rig(image);
    ReferencePlayer ref(image);
    ASSERT_EQ(rig.start(), load_accepted) << "seed " << seed;
    ASSERT_TRUE(ref.load());
    size_t seen = 0;
    ASSERT_TRUE(same_since(rig.rec, ref, seen, "seed " + std::to_string(seed) + " load"));

    std::mt19937 keys(seed * 7919u);
    // The session takes volume steps but the reference takes a level, so the test keeps its own
    // count within 0..64. At either limit the count stays and set_volume is still called.
    int user_volume = 64;
    for (uint32_t t = 1; t <= kTicks; ++t) {
      rig.tick();
      ref.tick();
      std::string where = "seed " + std::to_string(seed) + " tick " + std::to_string(t);
      ASSERT_TRUE(same_since(rig.rec, ref, seen, where));
      // Comparing the sequencer state as well shows a wrong position or speed on the tick it
      // arises, even if no register write differs yet.
      ASSERT_EQ(rig.p().line_no, ref.line_no) << where;
      ASSERT_EQ(rig.p().order_pos, ref.order_pos) << where;
      ASSERT_EQ(rig.p().speed, ref.speed) << where;
      // Out of 1000 values 4 go right, 3 left, 5 lower the volume and 3 raise it, about 45 keys in
      // 3000 ticks.
      int key = static_cast<int>(keys() % 1000);
      if (key < 4) {
        rig.session.apply(host::Action::right);
        ref.next_order();
      } else if (key < 7) {
        rig.session.apply(host::Action::left);
        ref.prev_order();
      } else if (key < 12) {
        rig.session.apply(host::Action::minus);
        if (user_volume > 0) --user_volume;
        ref.set_volume(user_volume);
      } else if (key < 15) {
        rig.session.apply(host::Action::plus);
        if (user_volume < 64) ++user_volume;
        ref.set_volume(user_volume);
      } else {
        continue;
      }
      ASSERT_TRUE(same_since(rig.rec, ref, seen, where + " key"));
    }
    rig.session.apply(host::Action::esc);
    ref.stop();
    ASSERT_TRUE(same_since(rig.rec, ref, seen, "seed " + std::to_string(seed) + " stop"));
  }
}

}  // namespace
}  // namespace velda::test

// Test fixture: module images built in code, a recording OPL2 sink and a
// player on a virtual PC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/player.h"
#include "host/session.h"
#include "host/virtual_pc.h"

namespace velda::test {

using Bytes = std::vector<uint8_t>;

// One register write: (tick, reg, value).
struct Write {
  uint32_t tick;
  uint8_t reg;
  uint8_t value;
};

// A (reg, value) pair, for comparing runs of writes without their ticks.
using RegValue = std::pair<uint8_t, uint8_t>;
using RegValues = std::vector<RegValue>;

class Recorder final : public host::OplSink {
 public:
  void opl_write(const host::OplEvent& e) override {
    writes.push_back({e.tick, e.reg, e.value});
    chip[e.reg] = e.value;
  }
  RegValues pairs() const;
  RegValues pairs_of_tick(uint32_t tick) const;
  RegValues take();  // the pairs so far, then clears them
  void clear() { writes.clear(); }

  std::vector<Write> writes;
  uint8_t chip[256] = {};  // the last value written to every register
};

// --- Building modules ----------------------------------------------------------

// A note entry as it is stored: channel byte (without the line's last mark,
// which the builder sets), note byte, instrument/effect byte, parameter
// (stored only when the effect number is not 0).
struct Entry {
  uint8_t channel;
  uint8_t note;
  uint8_t inst_effect;
  uint8_t param;
};

// An entry from its fields: octave 0..7, note 1..12 (15 key off, 0 none),
// instrument 0..31, effect 0..15.
Entry note(uint8_t channel, uint8_t octave, uint8_t note_field, uint8_t instrument = 0,
           uint8_t effect = 0, uint8_t param = 0);
// An entry without a note: only the effect (and instrument bits) given.
Entry fx(uint8_t channel, uint8_t effect, uint8_t param, uint8_t instrument = 0);

struct LineRecord {
  uint8_t line;
  std::vector<Entry> entries;
};

struct Instrument {
  uint8_t number;
  uint8_t bytes[11];
};

// An instrument whose 11 bytes are base, base+1, ..., base+10, so that each
// register write shows which record byte it carries.
Instrument numbered_instrument(uint8_t number, uint8_t base);

class ModuleBuilder {
 public:
  ModuleBuilder& flags(uint8_t f) {
    flags_ = f;
    return *this;
  }
  ModuleBuilder& speed(uint8_t s) {
    flags_ = static_cast<uint8_t>((flags_ & ~0x1F) | (s & 0x1F));
    return *this;
  }
  // Sets flags bit 7 and stores the text and its ending 0 byte.
  ModuleBuilder& description(const std::string& text) {
    flags_ |= 0x80;
    description_ = text;
    return *this;
  }
  ModuleBuilder& instrument(const Instrument& inst) {
    instruments_.push_back(inst);
    return *this;
  }
  ModuleBuilder& orders(std::vector<uint8_t> entries) {
    orders_ = std::move(entries);
    return *this;
  }
  // Defines the next pattern number. No records gives a table entry of 0.
  ModuleBuilder& pattern(std::vector<LineRecord> lines) {
    patterns_.push_back(std::move(lines));
    return *this;
  }

  Bytes build() const;

  // Filled by build(): where the sections begin in the image.
  mutable uint32_t instruments_at = 0;
  mutable uint32_t orders_at = 0;          // the count byte
  mutable uint32_t pattern_table_at = 0;
  mutable std::vector<uint32_t> pattern_at;  // offset of each pattern (0: none)

 private:
  uint8_t flags_ = 6;
  std::optional<std::string> description_;
  std::vector<Instrument> instruments_;
  std::vector<uint8_t> orders_ = {0};
  std::vector<std::vector<LineRecord>> patterns_;
};

// A module that uses most of the format: a description, three instruments
// (one of them numbered 17), four order positions with a jump entry, three
// patterns (one empty), note entries on several channels with slides, volume
// effects, a set-speed and a pattern break.
Bytes realistic_module();

// --- Playing ------------------------------------------------------------------

// A session whose register writes are recorded.
struct Rig {
  explicit Rig(Bytes image = {}) : session(std::move(image)) { session.pc().set_sink(&rec); }
  LoadResult start() { return session.start(); }
  Player& p() { return session.player(); }
  host::VirtualPc& pc() { return session.pc(); }
  void tick(uint32_t n = 1) {
    for (uint32_t i = 0; i < n; ++i) session.tick();
  }

  host::Session session;
  Recorder rec;
};

// The carrier level register of each channel.
inline constexpr uint8_t kCarrierLevel[9] = {0x43, 0x44, 0x45, 0x4B, 0x4C, 0x4D, 0x53, 0x54, 0x55};

// Reads a whole file of the source tree; empty when it is missing.
Bytes read_source_file(const std::string& relative_path);
// Every committed examples/*.vdm, as paths relative to the source tree.
std::vector<std::string> example_modules();

}  // namespace velda::test

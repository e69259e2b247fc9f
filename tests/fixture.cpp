/*
 * Turns instruments, orders and line records into the bytes of a module image, and gives recorded
 * register writes back as plain pairs. Entries are packed by note() and fx() and gathered by
 * ModuleBuilder; build() then lays out the sections and sets the end marks. The section offsets
 * are filled in during build(), so they mean nothing before it has run. The file helpers read
 * below VELDA_SOURCE_DIR and return an empty result when nothing can be opened.
 */
#include "tests/fixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace velda::test {

RegValues Recorder::pairs() const {
  RegValues out;
  for (const Write& w : writes) out.emplace_back(w.reg, w.value);
  return out;
}

RegValues Recorder::pairs_of_tick(uint32_t tick) const {
  RegValues out;
  for (const Write& w : writes)
    if (w.tick == tick) out.emplace_back(w.reg, w.value);
  return out;
}

// Only the list of writes is emptied; chip keeps the last value of each register.
RegValues Recorder::take() {
  RegValues out = pairs();
  writes.clear();
  return out;
}

Entry note(uint8_t channel, uint8_t octave, uint8_t note_field, uint8_t instrument, uint8_t effect,
           uint8_t param) {
  // Bit 4 of the instrument number moves to bit 7 here, and its low four bits go into the next
  // byte. Octave 3, note 9, instrument 17 and effect 0Ch give B9h and 1Ch.
  uint8_t note_byte = static_cast<uint8_t>(((instrument & 0x10) << 3) | ((octave & 7) << 4) | (note_field & 0x0F));
  uint8_t ie = static_cast<uint8_t>(((instrument & 0x0F) << 4) | (effect & 0x0F));
  return {channel, note_byte, ie, param};
}

// The note byte stays 0, so only instruments 0..15 can be given; 16 and up need note().
Entry fx(uint8_t channel, uint8_t effect, uint8_t param, uint8_t instrument) {
  return {channel, 0, static_cast<uint8_t>(((instrument & 0x0F) << 4) | (effect & 0x0F)), param};
}

Instrument numbered_instrument(uint8_t number, uint8_t base) {
  Instrument inst{number, {}};
  for (uint8_t i = 0; i < 11; ++i) inst.bytes[i] = static_cast<uint8_t>(base + i);
  return inst;
}

Bytes ModuleBuilder::build() const {
  // Magic and the 12 bytes that are not examined.
  const std::string head = "RAD test module ";
  Bytes out(head.begin(), head.end());
  // The head is 16 characters long, which puts this byte at offset 16 and the flags at 17.
  out.push_back(0x10);
  out.push_back(flags_);
  if (description_) {
    out.insert(out.end(), description_->begin(), description_->end());
    out.push_back(0);
  }
  instruments_at = static_cast<uint32_t>(out.size());
  for (const Instrument& inst : instruments_) {
    out.push_back(inst.number);
    out.insert(out.end(), inst.bytes, inst.bytes + 11);
  }
  out.push_back(0);
  orders_at = static_cast<uint32_t>(out.size());
  // The count is a single byte, so at most 255 orders fit.
  out.push_back(static_cast<uint8_t>(orders_.size()));
  out.insert(out.end(), orders_.begin(), orders_.end());
  pattern_table_at = static_cast<uint32_t>(out.size());
  // The table is reserved as zeros first, since a pattern's offset is known only once the patterns
  // before it are written. Empty patterns keep their 0.
  out.resize(out.size() + 2 * patterns_.size());
  pattern_at.assign(patterns_.size(), 0);
  for (size_t p = 0; p < patterns_.size(); ++p) {
    const std::vector<LineRecord>& lines = patterns_[p];
    if (lines.empty()) continue;
    uint32_t at = static_cast<uint32_t>(out.size());
    pattern_at[p] = at;
    // Low byte first: offset 0123h is stored as 23h 01h. Patterns must start below 64 KB.
    out[pattern_table_at + 2 * p] = static_cast<uint8_t>(at);
    out[pattern_table_at + 2 * p + 1] = static_cast<uint8_t>(at >> 8);
    for (size_t l = 0; l < lines.size(); ++l) {
      const LineRecord& rec = lines[l];
      out.push_back(static_cast<uint8_t>(rec.line | (l + 1 == lines.size() ? 0x80 : 0)));
      for (size_t e = 0; e < rec.entries.size(); ++e) {
        const Entry& en = rec.entries[e];
        out.push_back(static_cast<uint8_t>(en.channel | (e + 1 == rec.entries.size() ? 0x80 : 0)));
        out.push_back(en.note);
        out.push_back(en.inst_effect);
        if (en.inst_effect & 0x0F) out.push_back(en.param);
      }
    }
  }
  return out;
}

Bytes realistic_module() {
  ModuleBuilder b;
  b.speed(3).description("A module for the tests.\r\nSecond line.");
  b.instrument(numbered_instrument(1, 0x10));
  b.instrument(numbered_instrument(2, 0x21));
  b.instrument(numbered_instrument(17, 0x41));
  // Position 3 jumps to position 1, so position 0 is outside the loop.
  b.orders({0, 2, 1, 0x81});
  // Pattern 0: chords, slides and volume effects on all channels.
  b.pattern({
      {0, {note(0, 3, 5, 1), note(1, 4, 1, 2), note(4, 3, 9, 17, 0xC, 40), note(8, 2, 12, 1, 0xA, 3)}},
      {2, {note(0, 3, 7, 0, 0x1, 4), fx(4, 0x2, 0x80), fx(8, 0xA, 60)}},
      {4, {note(2, 5, 3, 2, 0x3, 8), note(3, 1, 1, 17, 0x5, 55), note(1, 4, 8, 0, 0x3, 6)}},
      {5, {fx(1, 0x3, 0), fx(0, 0x5, 20)}},
      {8, {note(5, 6, 10, 1), note(6, 7, 12, 2, 0x1, 0x7F), note(7, 0, 1, 17, 0x2, 0xFF)}},
      {12, {note(0, 3, 15), note(4, 3, 15, 2), fx(5, 0xC, 63)}},
      {20, {note(0, 2, 2, 1, 0xF, 2)}},
      {30, {note(1, 4, 4, 2, 0xD, 40)}},
  });
  // Pattern 1: a speed change and a break to line 8 of the next position.
  b.pattern({
      {0, {note(0, 4, 1, 1), fx(2, 0xF, 4)}},
      {6, {note(2, 3, 3, 2, 0x2, 3)}},
      {8, {note(3, 4, 6, 17), fx(1, 0xD, 8), note(4, 4, 6, 1)}},
  });
  // Pattern 2: no records.
  b.pattern({});
  return b.build();
}

Bytes read_source_file(const std::string& relative_path) {
  std::ifstream in(std::string(VELDA_SOURCE_DIR) + "/" + relative_path, std::ios::binary);
  if (!in) return {};
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> example_modules() {
  std::vector<std::string> out;
  std::error_code ec;
  // With ec given, a missing directory yields an empty list instead of an exception.
  for (const auto& e : std::filesystem::directory_iterator(std::string(VELDA_SOURCE_DIR) + "/examples", ec)) {
    if (e.is_regular_file() && e.path().extension() == ".vdm") out.push_back("examples/" + e.path().filename().string());
  }
  // Directory order is unspecified, so sorting keeps the list stable between runs.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velda::test

/*
 * Examines a module or a chip log and prints the findings as text or JSON. For a module, the
 * player itself loads the image first, and only an accepted one is walked byte by byte, from the
 * positions the player found. Each distinct pattern that the order list plays is then walked once,
 * which adds to the shared list of warnings, and the song's length is searched for to fill the
 * render plan. Chip logs take a shorter path through the log reader and the same kind of plan. The
 * four output functions read the finished structs and compute nothing that feeds back into them.
 */
#include "tools/module_info.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <set>

#include "host/session.h"

namespace velda::tools {

namespace {

// The flags byte at 17 is the header's last; the description, if there is one, or else the
// instrument records start right behind it.
constexpr uint32_t kHeaderSize = 18;
constexpr uint32_t kMaxImage = 0x10000;  // positions are 16 bits wide
// Both marks are bit 7, but of different bytes: kLastRecord sits in a record's line byte and ends
// the pattern, kLastEntry sits in an entry's channel byte and ends the record.
constexpr uint8_t kLastRecord = 0x80;
constexpr uint8_t kLastEntry = 0x80;

// `digits` is a minimum width, filled with zeros: hex(0x1A, 4) gives "001Ah". A larger value
// simply takes more digits, and eight of them plus the h fit the buffer.
std::string hex(uint32_t v, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*Xh", digits, v);
  return text;
}

// Walks a pattern's line records as the sequencer reads them, counting them
// and noting what it will not play.
void walk_pattern(const std::vector<uint8_t>& image, uint32_t size, PatternInfo& pattern,
                  std::vector<std::string>& warnings) {
  std::string name = "pattern " + std::to_string(pattern.number);
  // Offset 0 stands for a pattern without records, which is valid, so it gets no warning and its
  // count stays 0.
  if (pattern.offset == 0) return;
  if (pattern.offset >= size) {
    warnings.push_back(name + ": its offset " + hex(pattern.offset, 4) +
                       " lies past the end of the file; it plays as 64 silent lines");
    return;
  }
  uint32_t pos = pattern.offset;
  // Starts below 0 so that a first record numbered 0 counts as rising.
  int previous_line = -1;
  // One flag for each kind of finding keeps a pattern with many bad entries down to one warning of
  // that kind.
  bool unplayed_noted = false, channel_noted = false, note_noted = false;
  for (;;) {
    uint8_t line_byte = image[pos];
    uint8_t line = line_byte & 0x7F;
    ++pattern.records;
    if (!unplayed_noted && (line > 63 || int(line) <= previous_line)) {
      warnings.push_back(name + ": the record at " + hex(pos, 4) + " is numbered " + std::to_string(line) +
                         (line > 63 ? " (above 63)" : " (not above the line before it)") +
                         "; it and the records after it are never played");
      unplayed_noted = true;
    }
    previous_line = line;
    uint32_t at = pos + 1;
    for (;;) {
      // An entry has three bytes, or four when the low nibble of the third is not 0. The first
      // test must stand first, as it proves that the third byte exists. With size 100 and at 97,
      // three bytes just fit, but a fourth would need 101 and the walk stops.
      if (at + 3 > size || ((image[at + 2] & 0x0F) && at + 4 > size)) {
        warnings.push_back(name + ": its data runs past the end of the file at " + hex(at, 4) +
                           "; the pattern ends with the last whole note entry");
        return;
      }
      uint8_t channel = image[at];
      if (!channel_noted && (channel & 0x7F) > 8) {
        warnings.push_back(name + ": a note entry at " + hex(at, 4) + " names channel " +
                           std::to_string(channel & 0x7F) + " (above 8); such entries are ignored");
        channel_noted = true;
      }
      uint8_t note = image[at + 1] & 0x7F, field = note & 0x0F;
      // The low nibble is the pitch and the three bits above it the octave. 3Dh is field 13 in
      // octave 3 and 10h is field 0 in octave 1, so both are noted; a note byte of 0 as a whole is
      // not, nor are fields 1 to 12 and 15.
      if (!note_noted && (field == 13 || field == 14 || (field == 0 && note != 0))) {
        warnings.push_back(name + ": a note entry at " + hex(at, 4) + " has note field " + std::to_string(field) +
                           " in octave " + std::to_string(note >> 4) +
                           ", which names no pitch; the channel is keyed off and stays silent");
        note_noted = true;
      }
      at += (image[at + 2] & 0x0F) ? 4 : 3;
      if (channel & kLastEntry) break;
    }
    if (line_byte & kLastRecord) return;
    // The last entry may end exactly at the end of the data. Without this test the next round
    // would read its line byte from beyond it.
    if (at >= size) {
      warnings.push_back(name + ": it has no record marked last before the end of the file");
      return;
    }
    pos = at;
  }
}

}  // namespace

ModuleInfo examine_module(const std::string& file, const std::vector<uint8_t>& image, int rate) {
  ModuleInfo info;
  info.file = file;
  info.size = image.size();
  if (image.size() > kMaxImage)
    info.warnings.push_back("the file is " + std::to_string(image.size()) +
                            " bytes long; only its first 65536 bytes are read");

  // This must come before the direct reads of `image` below: they take the header, the lists and
  // the tables for granted, which holds only for a module that the player accepted.
  host::Session session(image);
  info.result = session.start();
  if (!info.accepted()) return info;

  // Bounds the pattern walk to what 16-bit positions can reach, even when the file is longer.
  const uint32_t size = image.size() < kMaxImage ? uint32_t(image.size()) : kMaxImage;
  const Player& p = session.player();
  info.flags = image[17];
  info.speed = p.speed;
  info.slow_timer = p.timer_slow != 0;
  info.has_description = (info.flags & 0x80) != 0;
  info.description = host::description_lines(image);
  if (info.speed == 0) info.warnings.push_back("the initial speed is 0: every line lasts 256 ticks");

  // The instrument list, as module_load reads it.
  uint32_t pos = kHeaderSize;
  // The description ends with a zero byte; the second step moves past it to the first instrument's
  // number.
  if (info.has_description) {
    while (image[pos] != 0) ++pos;
    ++pos;
  }
  for (;;) {
    // Each record is a number and 11 data bytes, and number 0 ends the list. `pos` has already
    // moved on when the warning is made, hence its pos - 1. This pass only warns; the instruments
    // themselves come from the player's table below.
    uint8_t number = image[pos++];
    if (number == 0) break;
    if (number > instrument_count)
      info.warnings.push_back("the instrument record at " + hex(pos - 1, 4) + " is numbered " +
                              std::to_string(number) + " (above 31); it is skipped");
    pos += 11;
  }
  for (uint8_t n = 1; n <= instrument_count; ++n) {
    // The table is indexed from 0 and holds the position of the data bytes. Going through it by
    // number lists an instrument once and in rising order, whatever the order of the file's
    // records.
    position at = p.instrument_table[n - 1];
    if (at == none) continue;
    InstrumentInfo instrument{n, at, {}};
    for (int i = 0; i < 11; ++i) instrument.bytes[i] = image[at + i];
    info.instruments.push_back(instrument);
  }

  // The order list, with every jump resolved as order_enter resolves it.
  std::set<uint8_t> used;
  for (uint16_t i = 0; i < p.order_count; ++i) {
    OrderInfo order{};
    order.entry = image[p.order_list + i];
    order.jump = (order.entry & 0x80) != 0;
    // A jump may lead to another jump, so the chain is followed until an entry without bit 7. With
    // entries 05h, 80h, 81h, position 2 goes to 1, then to 0, and plays pattern 5.
    uint16_t q = i;
    while (image[p.order_list + q] & 0x80) q = image[p.order_list + q] & 0x7F;
    order.resolved = q;
    order.pattern = image[p.order_list + q];
    info.orders.push_back(order);
    // The set drops repeats and sorts, so a pattern that is played several times is walked and
    // warned about once.
    used.insert(order.pattern);
  }
  for (uint8_t number : used) {
    // Table entries are two bytes, low byte first: pattern 3 has its entry 6 bytes into the table,
    // and bytes 34h 12h there mean offset 1234h.
    uint32_t slot = p.pattern_table + 2u * number;
    PatternInfo pattern{number, uint16_t(image[slot] | image[slot + 1] << 8), 0};
    walk_pattern(image, size, pattern, info.warnings);
    info.patterns.push_back(pattern);
  }

  info.song = host::find_song_length(image);
  // Without a loop the plan keeps its defaults, so readers must test song.found before they use
  // it.
  if (info.song.found) info.plan = host::plan_module(info.song, host::LengthRequest{}, rate);
  if (!info.song.found)
    info.warnings.push_back("no loop found within " + std::to_string(host::kMaxLineTicks) +
                            " line ticks; the length is unknown");
  return info;
}

std::string info_text(const ModuleInfo& m) {
  std::string out = m.file + "\n";
  auto line = [&](const std::string& text) { out += "  " + text + "\n"; };
  char buf[256];
  if (m.has_description) {
    // A description that is flagged but has no lines still gets its bare label, which tells it
    // from a module without one.
    if (m.description.empty()) line("description:");
    for (size_t i = 0; i < m.description.size(); ++i)
      line((i == 0 ? "description: " : "             ") + m.description[i]);
  }
  line("speed:       " + std::to_string(m.speed));
  std::snprintf(buf, sizeof buf, "timer:       %s (%.4f ticks a second)", m.slow_timer ? "slow" : "normal",
                m.song.tick_rate());
  line(buf);
  line("instruments: " + std::to_string(m.instruments.size()));
  for (const InstrumentInfo& ins : m.instruments) {
    std::string text = (ins.number < 10 ? "   " : "  ") + std::to_string(ins.number) + ":";
    for (uint8_t b : ins.bytes) {
      std::snprintf(buf, sizeof buf, " %02X", b);
      text += buf;
    }
    line(text);
  }
  line("orders:      " + std::to_string(m.orders.size()));
  for (size_t i = 0; i < m.orders.size(); ++i) {
    const OrderInfo& o = m.orders[i];
    std::snprintf(buf, sizeof buf, "%4zu: ", i);
    std::string text = buf;
    // The stored target and the resolved position differ when the target is itself a jump, so both
    // are shown.
    if (o.jump)
      text += "jump to " + std::to_string(o.entry & 0x7F) + " -> position " + std::to_string(o.resolved) +
              ", pattern " + std::to_string(o.pattern);
    else
      text += "pattern " + std::to_string(o.pattern);
    line(text);
  }
  line("patterns:    " + std::to_string(m.patterns.size()));
  for (const PatternInfo& pt : m.patterns) {
    std::snprintf(buf, sizeof buf, "%4u: offset %04Xh, %u record%s", pt.number, pt.offset, pt.records,
                  pt.records == 1 ? "" : "s");
    line(buf);
  }
  if (m.song.found) {
    // Plan positions count samples of the written file, so its rate in Hz is the divisor: 96000
    // samples at 48000 Hz print as 2.000 s.
    int rate = host::file_rate(m.plan.rate);
    std::snprintf(buf, sizeof buf, "length:      %u ticks, %.3f s rendered (%llu samples at %d Hz)",
                  m.song.length_ticks(), double(m.plan.total) / rate,
                  static_cast<unsigned long long>(m.plan.total), rate);
    line(buf);
    std::snprintf(buf, sizeof buf, "loop:        from tick %u (order position %u, line %u), %u ticks (%.2f s) a loop",
                  m.song.loop_start_tick, m.song.loop_order_pos, m.song.loop_line, m.song.loop_ticks(),
                  m.song.seconds(m.song.loop_ticks()));
    line(buf);
    std::snprintf(buf, sizeof buf, "             in the file: from sample %llu, %llu samples",
                  static_cast<unsigned long long>(m.plan.loop_start),
                  static_cast<unsigned long long>(m.plan.loop_length()));
    line(buf);
  } else {
    line("length:      unknown");
  }
  for (const std::string& w : m.warnings) line("warning: " + w);
  return out;
}

std::string info_json(const ModuleInfo& m) {
  using nlohmann::json;
  json j;
  j["file"] = m.file;
  j["size"] = m.size;
  std::string description;
  for (size_t i = 0; i < m.description.size(); ++i) description += (i ? "\n" : "") + m.description[i];
  // Null means no description, an empty string one without text.
  j["description"] = m.has_description ? json(description) : json(nullptr);
  j["speed"] = m.speed;
  j["timer"] = m.slow_timer ? "slow" : "normal";
  j["tick_rate_hz"] = m.song.tick_rate();
  json instruments = json::array();
  for (const InstrumentInfo& ins : m.instruments)
    instruments.push_back({{"number", ins.number}, {"offset", ins.offset}, {"bytes", ins.bytes}});
  j["instruments"] = instruments;
  json orders = json::array();
  for (size_t i = 0; i < m.orders.size(); ++i) {
    const OrderInfo& o = m.orders[i];
    json e = {{"position", i}, {"pattern", o.pattern}};
    // "jump" and "resolved" exist for jumps only, so their absence marks a plain entry.
    if (o.jump) {
      e["jump"] = o.entry & 0x7F;
      e["resolved"] = o.resolved;
    }
    orders.push_back(e);
  }
  j["orders"] = orders;
  json patterns = json::array();
  for (const PatternInfo& pt : m.patterns)
    patterns.push_back({{"number", pt.number}, {"offset", pt.offset}, {"records", pt.records}});
  j["patterns"] = patterns;
  if (m.song.found) {
    j["length_ticks"] = m.song.length_ticks();
    j["length_seconds"] = m.song.seconds(m.song.length_ticks());
    j["loop_start_tick"] = m.song.loop_start_tick;
    j["loop_ticks"] = m.song.loop_ticks();
    j["loop_seconds"] = m.song.seconds(m.song.loop_ticks());
    j["loop_start"] = {{"order_pos", m.song.loop_order_pos}, {"line", m.song.loop_line}};
    // What velda-render writes for one loop at this rate, to the sample.
    j["render"] = {{"rate", host::file_rate(m.plan.rate)},
                   {"samples", m.plan.total},
                   {"seconds", double(m.plan.total) / host::file_rate(m.plan.rate)},
                   {"loop_start", m.plan.loop_start},
                   {"loop_length", m.plan.loop_length()}};
  } else {
    // Of the length and loop keys only these three are written as null; length_seconds,
    // loop_ticks, loop_seconds and loop_start are left out entirely.
    j["length_ticks"] = nullptr;
    j["loop_start_tick"] = nullptr;
    j["render"] = nullptr;
  }
  j["warnings"] = m.warnings;
  // An indent of -1 keeps the document on one line, so several modules can be printed one to a
  // line. The replace handler puts U+FFFD for bytes that are not UTF-8, as a file name may hold,
  // where the default would throw.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

ChipLogInfo examine_chip_log(const std::string& file, const std::vector<uint8_t>& bytes, int rate) {
  ChipLogInfo info;
  info.file = file;
  info.size = bytes.size();
  output::Format f = output::detect_format(bytes);
  info.format = output::format_name(f);
  info.log = output::read_chip_log(bytes);
  if (f == output::Format::Vgm || f == output::Format::Vgz) {
    // A VGZ is a gzipped VGM, so it is unpacked here to reach the header fields.
    std::vector<uint8_t> vgm = f == output::Format::Vgz ? output::gunzip(bytes.data(), bytes.size()) : bytes;
    // The clock takes the four bytes from 50h to 53h, low byte first. A shorter file keeps the
    // default clock, and the top two bits are masked off because they do not belong to the
    // frequency.
    if (vgm.size() >= 0x54)
      info.clock = (uint32_t(vgm[0x50]) | uint32_t(vgm[0x51]) << 8 | uint32_t(vgm[0x52]) << 16 |
                    uint32_t(vgm[0x53] & 0x3F) << 24);
  }
  info.plan = host::plan_chip_log(info.log.total_samples, info.log.has_loop, info.log.loop_sample,
                                  host::LengthRequest{}, rate);
  return info;
}

namespace {
std::string seconds(uint64_t samples, int rate) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f s", double(samples) / rate);
  return buf;
}
}  // namespace

std::string chip_log_text(const ChipLogInfo& c) {
  std::string out = c.file + "\n";
  auto line = [&](const std::string& text) { out += "  " + text + "\n"; };
  const output::ChipLog& l = c.log;
  int rate = host::file_rate(c.plan.rate);
  line("format:      " + c.format + ", " + std::to_string(c.size) + " bytes");
  line("chip clock:  " + std::to_string(c.clock) + " Hz");
  line("writes:      " + std::to_string(l.writes.size()));
  line("length:      " + std::to_string(l.total_samples) + " chip samples, " + seconds(c.plan.total, rate) +
       " rendered (" + std::to_string(c.plan.total) + " samples at " + std::to_string(rate) + " Hz)");
  if (l.has_loop)
    line("loop:        from chip sample " + std::to_string(l.loop_sample) + "; in the file: from sample " +
         std::to_string(c.plan.loop_start) + ", " + std::to_string(c.plan.loop_length()) + " samples");
  else
    line("loop:        none");
  // Pairs each label with a pointer to its tag so that one loop prints them in this order and
  // leaves out the empty ones.
  const std::pair<const char*, const std::string*> tags[] = {
      {"title:       ", &l.title}, {"system:      ", &l.system}, {"author:      ", &l.author},
      {"converter:   ", &l.converter}, {"notes:       ", &l.notes}};
  for (const auto& [name, value] : tags)
    if (!value->empty()) line(name + *value);
  for (const std::string& w : l.warnings) line("warning: " + w);
  return out;
}

std::string chip_log_json(const ChipLogInfo& c) {
  using nlohmann::json;
  const output::ChipLog& l = c.log;
  json j;
  j["file"] = c.file;
  j["format"] = c.format;
  j["size"] = c.size;
  j["clock_hz"] = c.clock;
  j["writes"] = l.writes.size();
  j["length_chip_samples"] = l.total_samples;
  // This is the log's own length at the chip's rate; render.seconds below is that of the written
  // file at the output rate, so the two may differ slightly.
  j["length_seconds"] = double(l.total_samples) / output::kChipRate;
  j["loop_start_chip_sample"] = l.has_loop ? json(l.loop_sample) : json(nullptr);
  int rate = host::file_rate(c.plan.rate);
  j["render"] = {{"rate", rate},
                 {"samples", c.plan.total},
                 {"seconds", double(c.plan.total) / rate},
                 {"loop_start", c.plan.has_loop ? json(c.plan.loop_start) : json(nullptr)},
                 {"loop_length", c.plan.has_loop ? json(c.plan.loop_length()) : json(nullptr)}};
  j["tags"] = {{"title", l.title}, {"system", l.system}, {"author", l.author}, {"converter", l.converter},
               {"notes", l.notes}};
  j["warnings"] = l.warnings;
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace velda::tools

// What velda-info tells about a module: its header, instruments, order list,
// the patterns it plays, its length and whatever in it lies beyond the
// format's limits (and what the player does about it, as engine/module.cpp
// and engine/sequencer.cpp decide).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/player.h"
#include "host/render_plan.h"
#include "host/song.h"

namespace velda::tools {

struct InstrumentInfo {
  uint8_t number;                 // 1..31
  uint32_t offset;                // of its 11 data bytes
  std::array<uint8_t, 11> bytes;
};

struct OrderInfo {
  uint8_t entry;        // the byte as stored
  bool jump;            // bit 7 set
  uint16_t resolved;    // the position that plays (itself when not a jump)
  uint8_t pattern;      // the pattern that plays there
};

struct PatternInfo {
  uint8_t number;
  uint16_t offset;      // pattern table entry; 0: no records
  uint32_t records;     // line records up to the one marked last
};

struct ModuleInfo {
  std::string file;
  LoadResult result = load_accepted;
  uint64_t size = 0;
  bool has_description = false;
  std::vector<std::string> description;  // its lines, UTF-8 (host::description_lines)
  uint8_t flags = 0;
  uint8_t speed = 0;
  bool slow_timer = false;
  std::vector<InstrumentInfo> instruments;  // as the table holds them, by number
  std::vector<OrderInfo> orders;
  std::vector<PatternInfo> patterns;        // the patterns the order list plays, by number
  host::SongLength song;
  // One loop rendered at `plan.rate`: its length and loop in samples, as
  // velda-render writes them.
  host::RenderPlan plan;
  std::vector<std::string> warnings;

  bool accepted() const { return result == load_accepted; }
};

// Examines a module image (the bytes of `file`). A refused module has only
// `file`, `size` and `result` (and warnings) filled in.
ModuleInfo examine_module(const std::string& file, const std::vector<uint8_t>& image, int rate = 48000);

// Text and JSON forms.
std::string info_text(const ModuleInfo& info);
std::string info_json(const ModuleInfo& info);

// What velda-info tells about a chip log (VGM/VGZ, DRO, native log).
struct ChipLogInfo {
  std::string file;
  std::string format;          // "VGM", "VGZ", "DRO", "chip log"
  uint64_t size = 0;
  output::ChipLog log;         // as read (writes, length, loop, tags, warnings)
  uint32_t clock = 3579545;    // the chip's clock, Hz (a VGM's header gives it)
  host::RenderPlan plan;       // one pass rendered at plan.rate, as velda-render writes it
};

// Reads a chip log; throws output::Error with the reason when it cannot.
ChipLogInfo examine_chip_log(const std::string& file, const std::vector<uint8_t>& bytes, int rate = 48000);
std::string chip_log_text(const ChipLogInfo& info);
std::string chip_log_json(const ChipLogInfo& info);

}  // namespace velda::tools

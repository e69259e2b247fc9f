// Loading a module: the chip is reset and initialised, the header tested, and
// the image indexed (instrument records, order list, pattern table).
//
// The image is never copied or changed; the engine keeps 16-bit positions
// into it. Every read is bounded by the image's size. Beyond the header test,
// a module is refused only where it could not be played at all:
//   - the header, the description, the instrument list or the order list
//     runs past the end of the image;
//   - the order count is 0;
//   - a jump entry points at or past the order count, or jump entries lead
//     only to each other, so that resolving a position would never end;
//   - an order entry names a pattern whose pattern table entry lies past the
//     end of the image.
// What can be played safely is played:
//   - an instrument record numbered 0 ends the list as usual; one numbered
//     above 31 is skipped (its 11 bytes are passed over, nothing is defined);
//   - a pattern offset at or past the end of the image counts as a pattern
//     with no line records (64 silent lines);
//   - pattern data that runs past the end of the image ends the pattern
//     where the last whole note entry ends (sequencer.cpp);
//   - note entries for channels above 8 are read and ignored (sequencer.cpp).
#include "core/player.h"

namespace velda {

static const u32 header_size = 18;
static const u32 version_offset = 16;
static const u32 flags_offset = 17;
static const u8 module_version = 0x10;
static const u8 flag_description = 0x80;
static const u8 flags_speed_mask = 0x1F;
static const u32 instrument_record_size = 11;
static const u8 jump_entry = 0x80;

const char* module_reason_text(LoadResult result) {
  switch (result) {
    case load_accepted: return "accepted";
    case load_bad_magic: return "not a module: it does not begin with \"RAD \"";
    case load_bad_version: return "unsupported module version (byte 16 is not 10h)";
    case load_truncated_header: return "the file is too short for a module header";
    case load_unended_description: return "the description has no end (no 0 byte before the end of the file)";
    case load_truncated_instruments: return "the instrument list runs past the end of the file";
    case load_truncated_order_list: return "the order list runs past the end of the file";
    case load_no_orders: return "the order list is empty";
    case load_jump_out_of_range: return "a jump entry in the order list points at or past the order count";
    case load_jump_cycle: return "jump entries in the order list form a cycle";
    case load_missing_pattern: return "the order list names a pattern that has no pattern table entry";
  }
  return "unknown reason";
}

LoadResult Player::module_load(image_ptr image, u32 size) {
  opl_init();

  // Positions are 16 bits wide: nothing past the first 65536 bytes is read.
  if (size > 0x10000) size = 0x10000;

  // Header test.
  if (size < 4 || image[0] != 'R' || image[1] != 'A' || image[2] != 'D' || image[3] != ' ')
    return load_bad_magic;
  if (size <= version_offset) return load_truncated_header;
  if (image[version_offset] != module_version) return load_bad_version;
  if (size < header_size) return load_truncated_header;

  // Index into locals first, so that a refused module changes no engine state.
  u8 flags = image[flags_offset];
  u32 pos = header_size;
  if (flags & flag_description) {
    while (pos < size && image[pos] != 0) ++pos;
    if (pos >= size) return load_unended_description;
    ++pos;
  }

  position instruments[instrument_count];
  bool defined[instrument_count] = {};
  for (;;) {
    if (pos >= size) return load_truncated_instruments;
    u8 number = image[pos++];
    if (number == 0) break;
    if (pos + instrument_record_size > size) return load_truncated_instruments;
    if (number <= instrument_count) {
      instruments[number - 1] = static_cast<position>(pos);
      defined[number - 1] = true;
    }
    pos += instrument_record_size;
  }

  if (pos >= size) return load_truncated_order_list;
  u16 count = image[pos++];
  if (count == 0) return load_no_orders;
  if (pos + count > size) return load_truncated_order_list;
  u32 orders = pos;
  u32 patterns = pos + count;

  for (u16 p = 0; p < count; ++p) {
    u8 entry = image[orders + p];
    if (entry & jump_entry) {
      if ((entry & 0x7F) >= count) return load_jump_out_of_range;
      continue;
    }
    if (patterns + 2u * entry + 2 > size) return load_missing_pattern;
  }
  // Every chain of jumps must reach a pattern within `count` steps.
  for (u16 p = 0; p < count; ++p) {
    u16 q = p;
    u16 steps = 0;
    while (image[orders + q] & jump_entry) {
      if (++steps > count) return load_jump_cycle;
      q = image[orders + q] & 0x7F;
    }
  }

  // Accepted: commit the index.
  module_base = image;
  module_size = size;
  speed = flags & flags_speed_mask;
  for (u8 i = 0; i < instrument_count; ++i)
    if (defined[i]) instrument_table[i] = instruments[i];
  order_count = count;
  order_list = static_cast<position>(orders);
  pattern_table = static_cast<position>(patterns);
  order_enter(0);
  line_no = 0;
  tick_countdown = 0;
  return load_accepted;
}

}  // namespace velda

// The sequencer: one call of player_tick per timer interrupt. It reads a line
// every `speed` ticks, hands its note entries to note_entry, moves through the
// order list after line 63 or on a pattern break, and runs effects_tick on
// every tick.
#include "core/player.h"

namespace velda {

static const u8 lines_per_pattern = 64;
static const u8 last_record = 0x80;   // line byte: the pattern's last record
static const u8 last_entry = 0x80;    // channel byte: the line's last entry
static const u8 number_mask = 0x7F;
static const u8 effect_mask = 0x0F;

namespace {

// A note entry as read from the image: its bytes and the position after it.
struct NoteEntry {
  u8 channel;
  u8 note;
  u8 inst_effect;
  u8 param;
  u32 next;
};

}  // namespace

// Reads the note entry at `pos`. False when it runs past the end of the image.
static bool read_entry(const Player& p, u32 pos, NoteEntry& e) {
  if (pos + 3 > p.module_size) return false;
  e.channel = p.image_byte(pos);
  e.note = p.image_byte(pos + 1);
  e.inst_effect = p.image_byte(pos + 2);
  e.param = 0;
  e.next = pos + 3;
  if (e.inst_effect & effect_mask) {
    if (e.next >= p.module_size) return false;
    e.param = p.image_byte(e.next);
    ++e.next;
  }
  return true;
}

// The position after a record, as a line_ptr: none when it is past the end.
static position record_after(const Player& p, u32 pos) {
  return pos < p.module_size ? static_cast<position>(pos) : none;
}

void Player::player_tick() {
  if (tick_countdown != 0) {
    --tick_countdown;
    effects_tick();
    return;
  }

  for (u8 ch = 0; ch < channel_count; ++ch) {
    pitch_slide[ch] = 0;
    volume_slide[ch] = 0;
    porta_active[ch] = 0;
  }

  if (line_ptr != none && (image_byte(line_ptr) & number_mask) == line_no) {
    bool last_of_pattern = (image_byte(line_ptr) & last_record) != 0;
    u32 pos = line_ptr + 1u;
    for (;;) {
      NoteEntry e;
      if (!read_entry(*this, pos, e)) {
        // The pattern data is cut off by the end of the image.
        line_ptr = none;
        break;
      }
      u8 channel = e.channel & number_mask;
      if (channel < channel_count) {
        u8 request = note_entry(channel, e.note, e.inst_effect, e.param);
        if (request != no_break) {
          pattern_break(request);
          return;
        }
      }
      if (e.channel & last_entry) {
        line_ptr = last_of_pattern ? none : record_after(*this, e.next);
        break;
      }
      pos = e.next;
    }
  }

  tick_countdown = static_cast<u8>(speed - 1);
  if (++line_no >= lines_per_pattern) {
    line_no = 0;
    order_advance();
  }
  effects_tick();
}

// The rest of a line tick that read a break to line `line`: the line lasts
// `speed` + 1 ticks, and the next pattern is searched for the first record at
// or after the target line.
void Player::pattern_break(u8 line) {
  tick_countdown = speed;
  line_no = line;
  if (order_advance()) {
    u32 pos = line_ptr;
    for (;;) {
      u8 line_byte = image_byte(pos);
      if ((line_byte & number_mask) >= line) {
        line_ptr = static_cast<position>(pos);
        break;
      }
      if (line_byte & last_record) {
        line_ptr = none;
        break;
      }
      // Skip the record: its line byte and its entries up to the line's last.
      u32 next = pos + 1;
      NoteEntry e;
      bool whole = true;
      do {
        if (!read_entry(*this, next, e)) {
          whole = false;
          break;
        }
        next = e.next;
      } while (!(e.channel & last_entry));
      if (!whole || next >= module_size) {
        line_ptr = none;
        break;
      }
      pos = next;
    }
  }
  effects_tick();
}

bool Player::order_advance() {
  u16 p = static_cast<u16>(order_pos + 1);
  if (p >= order_count) p = 0;
  return order_enter(p);
}

// Resolves position p through its jump entries (module_load has made sure
// that every chain ends on a pattern) and starts that pattern from its first
// record. Reports whether the pattern has a record.
bool Player::order_enter(u16 p) {
  u8 entry = image_byte(order_list + p);
  for (u16 steps = 0; (entry & 0x80) && steps < order_count; ++steps) {
    p = entry & 0x7F;
    entry = image_byte(order_list + p);
  }
  order_pos = p;
  u32 slot = pattern_table + 2u * (entry & 0x7F);
  position start = static_cast<position>(image_byte(slot) | (image_byte(slot + 1) << 8));
  line_ptr = start < module_size ? start : none;
  return line_ptr != none;
}

void Player::player_next_order() {
  machine->interrupts_off();
  if (order_pos < order_count) {
    opl_reset();
    line_no = 0;
    line_ptr = none;
    order_advance();
  }
  machine->interrupts_on();
}

void Player::player_prev_order() {
  machine->interrupts_off();
  if (order_pos > 0) {
    opl_reset();
    line_no = 0;
    line_ptr = none;
    order_enter(static_cast<u16>(order_pos - 1));
  }
  machine->interrupts_on();
}

}  // namespace velda

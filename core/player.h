// The player: module loader, sequencer, note entries and effects, OPL2 register
// access, voice state and master volume, and the playback clock.
//
// All of its state is one plain object whose members carry the routines' own
// names, so that the host can run several players at once and the DOS build
// keeps a single static instance. Nothing here allocates, throws or uses the
// standard library. The routines live in:
//   engine/module.cpp     loading and indexing a module image
//   engine/sequencer.cpp  player_tick, order positions, pattern breaks
//   engine/note.cpp       note_entry and the effect table
//   engine/effects.cpp    effects_tick and the linear pitch scale
//   opl/opl.cpp           opl_write, opl_reset, operator_offset_table
//   opl/voice.cpp         instruments, channel levels, master volume
//   clock/timer.cpp       player_start, player_stop and the timer interrupt
#pragma once

#include "core/machine.h"
#include "core/types.h"

namespace velda {

// Why module_load accepted or refused an image. Everything past the first
// three values is a limit of the format that would otherwise make the module
// unplayable; module_reason_text gives the words.
enum LoadResult : u8 {
  load_accepted = 0,
  load_bad_magic,           // bytes 0-3 are not "RAD "
  load_bad_version,         // byte 16 is not 10h
  load_truncated_header,    // fewer than 18 bytes
  load_unended_description, // flags bit 7 set, but no 0 byte ends the text
  load_truncated_instruments,
  load_truncated_order_list,
  load_no_orders,           // order count 0
  load_jump_out_of_range,   // a jump entry points at or past the order count
  load_jump_cycle,          // jump entries that lead only to jump entries
  load_missing_pattern,     // an order entry names a pattern past the table's end
};

const char* module_reason_text(LoadResult result);

// What note_entry returns when there is no pattern-break request; a request
// carries its target line, 0..63.
const u8 no_break = 0xFF;

// A position in the module image; 0 stands for none.
typedef u16 position;
const position none = 0;

const u8 channel_count = 9;
const u8 instrument_count = 31;

struct Player {
  explicit constexpr Player(Machine& m) : machine(&m) {}

  Machine* machine;

  // --- Module image and its index -----------------------------------------
  image_ptr module_base = 0;
  u32 module_size = 0;  // bytes of the image that can be read (at most 65536)
  position instrument_table[instrument_count] = {};
  u16 order_count = 0;
  position order_list = none;
  position pattern_table = none;

  // --- Sequencer -----------------------------------------------------------
  u8 speed = 0;
  u8 tick_countdown = 0;
  u16 order_pos = 0;
  position line_ptr = none;
  u8 line_no = 0;

  // --- Effect state ----------------------------------------------------------
  s8 pitch_slide[channel_count] = {};
  s8 volume_slide[channel_count] = {};
  u8 porta_active[channel_count] = {};
  u8 porta_speed[channel_count] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  u8 porta_target_lo[channel_count] = {};
  u8 porta_target_hi[channel_count] = {};

  // --- OPL2 access, voice state and master volume -------------------------------
  u16 opl_port = 0x388;
  u8 master_volume = 64;
  u8 chan_level[channel_count] = {};
  u8 chan_fnum_lo[channel_count] = {};
  u8 chan_key_block[channel_count] = {};

  // --- Playback clock -------------------------------------------------------
  u8 timer_slow = 0;
  FarPtr saved_timer_vector = {0, 0};
  u16 tick_accumulator = 0;
  u16 tick_increment = 0;

  // --- Front end's entries ------------------------------------------------
  LoadResult player_start(image_ptr image, u32 size);
  void player_stop();
  void player_set_volume(u8 volume);
  void player_next_order();
  void player_prev_order();

  // --- Module loading ----------------------------------------------------------
  LoadResult module_load(image_ptr image, u32 size);
  u8 image_byte(u32 pos) const { return pos < module_size ? module_base[pos] : 0; }

  // --- Sequencer -------------------------------------------------------------
  void player_tick();
  bool order_advance();
  bool order_enter(u16 p);
  void pattern_break(u8 line);

  // --- Note entries and effects ------------------------------------------------
  u8 note_entry(u8 channel, u8 note, u8 inst_effect, u8 param);

  // --- Continuous effects and the linear pitch scale -----------------------------
  void effects_tick();
  u16 pitch_get(u8 channel) const;
  void pitch_set(u8 channel, u16 pitch);

  // --- OPL2 register access -----------------------------------------------------
  void opl_write(u8 reg, u8 value);
  void opl_reset();
  void opl_init();

  // --- Voice state and master volume ----------------------------------------------
  void instrument_load(u8 channel, u8 instrument);
  void channel_set_volume(u8 channel, u8 volume);
  void channel_reapply_volume(u8 channel);
  void all_reapply_volume();

  // --- Playback clock ---------------------------------------------------------
  void timer_install();
  void timer_remove();
  void timer_isr();
  void timer_set_rate(u16 rate);
  void timer_reset_rate();

  u16 porta_target(u8 channel) const {
    return static_cast<u16>(porta_target_lo[channel] | (porta_target_hi[channel] << 8));
  }
};

// Channel number -> 20h plus the modulator's operator offset; the carrier is
// the modulator + 3.
extern const u8 operator_offset_table[channel_count];

// F-numbers of the note field values 1..12 (C# .. C).
extern const u16 note_fnum_table[12];

}  // namespace velda

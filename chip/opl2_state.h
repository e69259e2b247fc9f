// Inside the YM3812 model: the state of its blocks, as plain data.
//
// The die works in frames: one pass over its 18 operator slots per output
// sample. A register write does not reach every slot at once: register
// decoding (registers.cpp) queues it, and each slot takes it in the frame the
// die gives it, into the slot's own view of the registers (Operator). The
// frame (frame.cpp) reads only those views and owns the running state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "chip/tables.h"

namespace velda::chip::detail {

constexpr int kOperators = 18;
constexpr int kChannels = 9;

enum EnvelopeStage : uint8_t { kAttack, kDecay, kSustain, kRelease };

// Sources that hold an operator's key on; the envelope sees their OR.
enum KeySource : uint8_t { kKeyChannel = 1, kKeyDrum = 2, kKeyCsm = 4 };

// BDh as a slot sees it.
enum RhythmBits : uint8_t { kDeepTremolo = 0x80, kDeepVibrato = 0x40, kRhythmOn = 0x20, kDrumBits = 0x1f };

struct Operator {
  // 20h: AM, VIB, EG-TYP, KSR, MULT
  bool am = false;
  bool vib = false;
  bool sustained = false;
  bool ksr = false;
  uint8_t mult = 0;
  // 40h: KSL, TL
  uint8_t ksl = 0;
  uint8_t tl = 0;
  // 60h, 80h: AR, DR, SL, RR
  uint8_t ar = 0;
  uint8_t dr = 0;
  uint8_t sl = 0;  // 0..15, 15 read as 31 (93 dB)
  uint8_t rr = 0;
  // E0h
  uint8_t wave = 0;

  // The channel's registers as this slot sees them: A0h, B0h, C0h.
  uint16_t fnum = 0;
  uint8_t block = 0;
  bool key_on = false;     // B0h bit 5
  uint8_t feedback = 0;    // C0h bits 3-1 (used by the modulator)
  bool additive = false;   // C0h bit 0
  bool note_select = false;  // 08h bit 6
  uint8_t rhythm = 0;        // BDh (RhythmBits)

  uint8_t key = 0;  // KeySource bits

  // Derived by register decoding from the fields above.
  uint16_t base_att = 0;  // TL and key scale level, in 0.1875 dB steps
  uint8_t ks = 0;         // key scale rate offset

  // Phase generator: 19 significant bits, the top 10 are the phase.
  uint32_t phase = 0;
  // Envelope generator: 9-bit attenuation, 0.1875 dB a step.
  uint16_t level = 0x1ff;
  EnvelopeStage stage = kRelease;
  // The operator's last two outputs (13-bit signed).
  int16_t out = 0;
  int16_t prev_out = 0;

  // What the stretches' envelope side found out (envelope_rows.cpp): while
  // the envelope's level, stage and key read `env_key` and the envelope
  // counter's base is `env_base`, its level stands still in the frames from
  // env_from to before env_next. A write that reaches the slot clears it.
  uint32_t env_key = 0;  // 0: nothing noted
  uint32_t env_base = 0;
  uint32_t env_from = 0;
  uint32_t env_next = 0;
};

struct Timer {
  uint8_t reload = 0;  // 02h / 03h
  uint8_t count = 0;
  bool running = false;
  bool masked = false;
};

// A register write on its way to the slots: stamped with the frame in which
// its data strobe arrived, and the slots it has not reached yet.
enum WriteKind : uint8_t { kOperatorWrite, kChannelWrite, kFeedbackWrite, kNoteSelectWrite, kRhythmWrite };
struct PendingWrite {
  uint32_t frame;
  uint32_t slots;  // bit k: slot k still to take it
  WriteKind kind;
  uint8_t reg;
  uint8_t value;
};
constexpr int kPendingWrites = 512;

struct State {
  Operator op[kOperators];
  Timer timer1, timer2;
  uint8_t flags = 0;  // status bits 6 (timer 1) and 5 (timer 2)

  uint8_t test = 0;          // 01h bits other than WSE (no effect modelled)
  bool wave_select = false;  // 01h bit 5
  bool csm = false;          // 08h bit 7
  uint8_t rhythm = 0;        // BDh as last written

  // The frame that is computed next; the frame a write made now arrives in
  // is one later (the output word of sample k is made in frame k - 1, so the
  // first frame is -1).
  uint32_t frame = uint32_t(-1);
  int pending_count = 0;

  // Frame whose slots are all keyed on by CSM (a timer 1 overflow or start).
  uint32_t csm_frame = 0;
  bool csm_pending = false;

  // The envelope counter's time base, frames since the last /IC.
  uint32_t eg_clock = 0;
  // Kept through /IC: the low-frequency counters, the timers' prescaler and
  // the noise generator.
  uint32_t vib_clock = 0;   // vibrato prescaler and position
  uint32_t trem_clock = 0;  // tremolo prescaler
  uint8_t tremolo_pos = 0;  // 0..209
  bool tremolo_cleared = false;  // by /IC, until the tremolo's next step
  uint32_t timer_clock = 0;
  uint32_t noise = 0;       // 23-bit LFSR
  uint32_t noise_behind = 0;  // frames it has yet to step (it is stepped when heard)

  // Phase bits of the hi-hat and top cymbal operators latched for rhythm.
  uint16_t hh_phase = 0;
  uint16_t tc_phase = 0;

  // The part of the output word the carriers of channels 6-8 (slots 15-17)
  // made in the last frame: it is heard one sample after the rest.
  int32_t late_sum = 0;

  const Tables* tab = nullptr;

  // Writes that have not reached all their slots yet, oldest first (last, so
  // that a copy of the state need take only the ones in use).
  PendingWrite pending[kPendingWrites];
};

// dst = src, the unused part of the write queue left out.
inline void state_copy(State& dst, const State& src) {
  static_assert(std::is_trivially_copyable<State>::value, "copied as bytes");
  const size_t used = offsetof(State, pending) + size_t(src.pending_count) * sizeof(PendingWrite);
  std::memcpy(static_cast<void*>(&dst), &src, used);
}

}  // namespace velda::chip::detail

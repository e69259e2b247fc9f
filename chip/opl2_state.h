// Inside the YM3812 model: the state of its blocks, as plain data. Register
// decoding (registers.cpp) fills the register fields and the values derived
// from them; synthesis (synth.cpp) reads those and owns the running state.
#pragma once

#include <cstdint>

#include "chip/tables.h"

namespace velda::chip::detail {

constexpr int kOperators = 18;
constexpr int kChannels = 9;

enum EnvelopeStage : uint8_t { kAttack, kDecay, kSustain, kRelease };

// Sources that hold an operator's key on; the envelope sees their OR.
enum KeySource : uint8_t { kKeyChannel = 1, kKeyDrum = 2, kKeyCsm = 4 };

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

  uint8_t key = 0;  // KeySource bits

  // Derived by register decoding from the fields above and the channel's.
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
};

struct Channel {
  // A0h, B0h
  uint16_t fnum = 0;
  uint8_t block = 0;
  bool key = false;
  // C0h
  uint8_t feedback = 0;
  bool additive = false;
  // Derived: key scale level before its shift, key scale rate value.
  uint8_t ksl_att = 0;
  uint8_t ksv = 0;
};

struct Timer {
  uint8_t reload = 0;  // 02h / 03h
  uint8_t count = 0;
  bool running = false;
  bool masked = false;
};

struct State {
  Operator op[kOperators];
  Channel ch[kChannels];
  Timer timer1, timer2;
  uint8_t flags = 0;  // status bits 6 (timer 1) and 5 (timer 2)

  uint8_t test = 0;          // 01h bits other than WSE (no effect modelled)
  bool wave_select = false;  // 01h bit 5
  bool csm = false;          // 08h bit 7
  bool note_select = false;  // 08h bit 6
  bool deep_tremolo = false; // BDh bit 7
  bool deep_vibrato = false; // BDh bit 6
  bool rhythm = false;       // BDh bit 5
  uint8_t drums = 0;         // BDh bits 4..0

  // Set by a timer 1 overflow in CSM mode: keys every channel on for the
  // next sample.
  bool csm_keyed = false;

  // Kept through the chip's reset: the time base that drives the envelope
  // counter, the timers' prescalers and the low-frequency oscillators, the
  // tremolo position and the noise generator.
  uint32_t clock = 0;      // samples since power-on
  uint8_t tremolo_pos = 0; // 0..209
  uint32_t noise = 1;      // 23-bit LFSR

  // Phase bits of the hi-hat and top cymbal operators latched for rhythm.
  uint16_t hh_phase = 0;
  uint16_t tc_phase = 0;

  const Tables* tab = nullptr;
};

}  // namespace velda::chip::detail

// The seam between the core and the machine it runs on: the few operations of
// a PC that the player needs. The DOS build implements them with real port
// I/O and a real interrupt vector; the host build with a virtual PC.
#pragma once

#include "core/types.h"

namespace velda {

// A real-mode far address, as stored in the interrupt vector table.
struct FarPtr {
  u16 offset;
  u16 segment;
};

inline bool operator==(FarPtr a, FarPtr b) {
  return a.offset == b.offset && a.segment == b.segment;
}

class Machine {
 public:
  // I/O ports (the OPL2 at 388h/389h, the PIT at 40h/43h, the 8259 at 20h).
  virtual void port_out(u16 port, u8 value) = 0;
  virtual u8 port_in(u16 port) = 0;

  // Maskable interrupts (CLI / STI).
  virtual void interrupts_off() = 0;
  virtual void interrupts_on() = 0;

  // The INT 08h vector (0000:0020h offset word, 0000:0022h segment word).
  virtual FarPtr timer_vector() = 0;
  virtual void set_timer_vector(FarPtr handler) = 0;
  // The address at which the machine delivers INT 08h to Player::timer_isr.
  virtual FarPtr timer_isr_address() = 0;
  // Hand the interrupt being serviced on to `handler`, as if it had been
  // delivered there, with the interrupt's return frame untouched. Called as
  // the last action of an interrupt handler.
  virtual void hand_on(FarPtr handler) = 0;

 protected:
  ~Machine() = default;
};

}  // namespace velda

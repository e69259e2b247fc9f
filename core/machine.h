// The seam between the core and the machine it runs on: the few operations of
// a PC that the player needs. The machine is bound when the core is compiled:
// the build names, in VELDA_MACHINE_HEADER, a header that defines the type
// `velda::Machine`, so that every call below is a plain call, inlined where
// the machine defines it inline. On DOS a port access is then the `in` or
// `out` instruction itself.
//
//   VELDA.EXE    dos/machine.h            the PC's own ports and vector
//   VREGLOG.EXE  dos/recording_machine.h  OPL2 writes recorded into a file
//   host         host/machine.h           the virtual PC (host/virtual_pc.h)
//
// Each defines these members of Machine:
//
//   void port_out(u16 port, u8 value);  // the OPL2 at 388h/389h, the PIT at
//   u8 port_in(u16 port);               // 40h/43h, the 8259 at 20h
//   void interrupts_off();              // CLI
//   void interrupts_on();               // STI
//   FarPtr timer_vector();              // the INT 08h vector (0000:0020h
//   void set_timer_vector(FarPtr);      // offset word, 0000:0022h segment)
//   FarPtr timer_isr_address();         // where INT 08h reaches
//                                       // Player::timer_isr
//   void hand_on(FarPtr handler);       // hand the interrupt being serviced
//       // on to `handler`, as if it had been delivered there, with the
//       // interrupt's return frame untouched; the last action of a handler
#pragma once

#include "core/types.h"

#ifndef VELDA_MACHINE_HEADER
#error "the build names the machine the core runs on in VELDA_MACHINE_HEADER"
#endif
#include VELDA_MACHINE_HEADER

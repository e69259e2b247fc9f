// VELDA.EXE: the player's main on DOS.
//
// Ctrl-C and Ctrl-Break are caught (INT 23h and INT 1Bh) for the whole run
// and read by the key loop as Esc, so a break stops the engine, restores the
// cursor and frees the module like Esc does; the two vectors are put back
// before the program ends.
#include "dos/args.h"
#include "dos/isr.h"
#include "dos/system.h"

namespace {
velda::Machine machine;  // dos/machine.h
velda::dos::DosSystem dos_system;
velda::Player player(machine);
const int max_args = 16;
const char* argv_table[max_args + 1];
}  // namespace

extern "C" int dos_start() {
  int argc = velda::dos::command_line("VELDA", argv_table, max_args);
  velda::dos::attach_timer_player(&player);
  dos_system.hook_break();
  int status = velda::velda_main(dos_system, player, argc, argv_table);
  dos_system.unhook_break();
  return status;
}

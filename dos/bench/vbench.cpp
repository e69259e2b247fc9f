// VBENCH.EXE: how long the core's chip writes take on the machine it runs
// on, counted in BIOS timer ticks (18.2065 Hz), with the timer left to the
// BIOS.
//
//   VBENCH MODULE
//
// Each figure runs one operation over and over from the edge of a BIOS tick
// until `span` ticks have passed and prints "<name> <runs> <ticks>"; the
// time of one run is ticks * 54.925 ms / runs. dosbox_bench.py turns that
// into emulated CPU cycles. The figures:
//   opl_write    one register write (address, 6 status reads, data, 22)
//   opl_reset    the chip reset: 214 writes
//   player_tick  one sequencer tick of MODULE, from its start, repeating
#include "dos/args.h"
#include "dos/dos_calls.h"
#include "dos/system.h"

namespace velda::dos {
namespace {

Machine machine;
DosSystem dos_system;
Player player(machine);

const u16 bios_data = 0x40;
const u16 span = 91;  // BIOS ticks per figure: 5 s

u16 bios_tick() { return peek_word(bios_data, 0x6C); }

u16 tick_edge() {
  u16 t = bios_tick();
  while (bios_tick() == t) {
  }
  return bios_tick();
}

template <typename Op>
void measure(const char* name, Op op) {
  u16 start = tick_edge();
  u32 runs = 0;
  u16 now;
  do {
    op();
    ++runs;
    now = bios_tick();
  } while (static_cast<u16>(now - start) < span);
  print_format(dos_system, "%s %ld %d\n", name, static_cast<long>(runs), static_cast<int>(static_cast<u16>(now - start)));
}

int run(int argc, const char* const* argv) {
  if (argc != 2) {
    put_text("usage: VBENCH MODULE\r\n");
    return 2;
  }
  u32 size = dos_system.file_size(argv[1]);
  if (size == 0 || !dos_system.block_alloc(size) || !dos_system.file_open(argv[1])) {
    put_text("vbench: cannot read the module\r\n");
    return 1;
  }
  u32 wanted = size < 0x10000 ? size : 0x10000;
  u32 got = dos_system.file_read(wanted);
  dos_system.file_close();
  if (got != wanted || player.module_load(dos_system.block_image(), got) != load_accepted) {
    put_text("vbench: cannot load the module\r\n");
    return 1;
  }
  // Sixteen writes a run, so that the loop around them hardly counts.
  measure("opl_write16", [] {
    for (u8 i = 0; i < 16; ++i) player.opl_write(0xA0, i);
  });
  measure("opl_reset", [] { player.opl_reset(); });
  measure("player_tick", [] { player.player_tick(); });
  player.opl_reset();
  dos_system.block_free();
  return 0;
}

const int max_args = 4;
const char* argv_table[max_args + 1];

}  // namespace
}  // namespace velda::dos

extern "C" int dos_start() {
  using namespace velda::dos;
  int argc = command_line("VBENCH", argv_table, max_args);
  return run(argc, argv_table);
}

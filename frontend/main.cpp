// The player's main: the command line, reading the module into its block,
// starting the engine, then the status line and the keys until Esc, and the
// shutdown in order.
#include "frontend/system.h"

namespace velda {

static const char banner[] = "VELDA v1.1 - OPL2 FM music, the Velda team";

static const char* const timer_mode_text[2] = {
    "normal (50hz)",
    "slow (18.2hz)",
};

// Everything the engine addresses lies in the first 65536 bytes of a module
// (its positions are 16 bits wide), so a longer file is played from those.
static const u32 largest_read = 0x10000;

static const u8 key_extended = 0x00;
static const u8 key_plus = 0x2B;
static const u8 key_minus = 0x2D;
static const u8 key_esc = 0x1B;
static const u8 scan_left = 0x4B;
static const u8 scan_right = 0x4D;

static void banner_line(System& system) { print_format(system, "%s\n", banner); }

static int cannot_open(System& system, const char* name) {
  banner_line(system);
  print_format(system, "\nerror: cannot open file (%s)\n", name);
  return 1;
}

int velda_main(System& system, Player& player, int argc, const char* const* argv) {
  // Start-up.
  if (argc != 2) {
    banner_line(system);
    print_format(system, "\nusage: VELDA [filename]\n");
    return 1;
  }
  const char* name = argv[1];

  u32 size = system.file_size(name);
  if (size == 0) return cannot_open(system, name);

  if (!system.block_alloc(size)) {
    banner_line(system);
    print_format(system, "\nerror: cannot farmalloc %ld bytes\n", static_cast<long>(size));
    return 1;
  }

  if (!system.file_open(name)) {
    system.block_free();
    return cannot_open(system, name);
  }
  u32 wanted = size < largest_read ? size : largest_read;
  u32 got = system.file_read(wanted);
  system.file_close();
  // A short read (the file changed since its size was taken, or a read
  // error) is reported like a file that cannot be opened.
  if (got != wanted) {
    system.block_free();
    return cannot_open(system, name);
  }

  const char* output_error = system.output_open();
  if (output_error) {
    system.block_free();
    banner_line(system);
    print_format(system, "\nerror: %s\n", output_error);
    return 1;
  }

  LoadResult result = player.player_start(system.block_image(), got);
  if (result != load_accepted) {
    system.block_free();
    banner_line(system);
    print_format(system, "\nerror: cannot play file (%s): %s\n", name, module_reason_text(result));
    return 1;
  }

  print_format(system, "%s - Timer mode: %s\n", banner, timer_mode_text[player.timer_slow ? 1 : 0]);

  // Status line and keys.
  u8 status_col = 0;
  u8 status_row = 0;
  system.cursor_get(status_col, status_row);
  system.cursor_hide();
  system.flush_key_buffer();

  u8 user_volume = 64;
  for (;;) {
    system.cursor_move(status_col, status_row);
    StatusView view = system.status_view(player);
    print_status(system, "Playing %s - line: %d/63 - ord: %d/%d - vol: %d ", name,
                 static_cast<int>(view.line_no), static_cast<int>(view.order_pos),
                 static_cast<int>(static_cast<u16>(view.order_count - 1)), static_cast<int>(user_volume));

    u8 key = 0;
    u8 scan = 0;
    bool have_key = false;
    if (system.key_waiting()) {
      key = system.key_read();
      if (key == key_extended) scan = system.key_read();
      have_key = true;
    }
    if (have_key) {
      if (key == key_plus) {
        if (user_volume < 64) ++user_volume;
        player.player_set_volume(user_volume);
      } else if (key == key_minus) {
        if (user_volume > 0) --user_volume;
        player.player_set_volume(user_volume);
      } else if (key == key_esc) {
        break;
      } else if (key == key_extended && scan == scan_left) {
        player.player_prev_order();
      } else if (key == key_extended && scan == scan_right) {
        player.player_next_order();
      }
    }
    system.pass_wait(view);
  }

  // Shutdown.
  system.cursor_restore();
  print_format(system, "\n");
  player.player_stop();
  system.block_free();
  system.flush_key_buffer();
  return system.loop_exit_status();
}

}  // namespace velda

// The terminal and the signals of the live player: raw keyboard input
// without echo while it plays, and the terminal handed back as it was found
// on every way out.
//
// Raw mode here keeps the terminal's output processing (a line end still
// returns the carriage) and its interrupt character: Ctrl-C raises SIGINT,
// which ends the run like Esc does. The quit and suspend characters are
// switched off, so that Ctrl-\ and Ctrl-Z cannot leave the terminal raw
// behind a stopped or dumped player; output flow control (Ctrl-S) is off too,
// so a status write can never block the key loop.
#pragma once

namespace velda::live {

// SIGINT, SIGTERM and SIGHUP are caught: the first one is noted and wakes
// the key loop through a pipe; a second one, should the orderly shutdown
// hang, restores the terminal at once and ends the process with 128 + the
// signal number. SIGPIPE is ignored (output errors are not fatal).
void signals_install();
// The first caught signal's number, or 0.
int signal_caught();
// Readable once a signal has been caught.
int signal_fd();

// SIGWINCH is caught as well: a change of the terminal's size is noted and
// makes resize_fd() readable; resize_taken() reads and clears the note.
void resize_signal_install();
int resize_fd();
bool resize_taken();

// What an emergency exit (the second signal) writes to a terminal on
// standard output before it ends the process; by default the cursor shown
// again and a line end. The text must stay valid for the whole run.
void set_emergency_text(const char* text);

// Puts the terminal on `fd` in raw mode without echo; false when `fd` is not
// a terminal, or is one whose foreground is another job (the player was
// started in the background), which is then left alone. The original
// settings are kept for terminal_restore().
bool terminal_enter_raw(int fd);
// Puts back the settings found by terminal_enter_raw; safe to call more than
// once, and from a signal handler.
void terminal_restore();

}  // namespace velda::live

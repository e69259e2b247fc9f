/*
 * Turns signals into a stored flag and a pipe byte that a poll loop can wait on, and switches the
 * terminal into and out of raw mode. The original settings sit in saved_termios, and raw_fd is -1
 * whenever there is nothing to restore. The second-signal exit shares terminal_restore with the
 * orderly one, so the order in which these variables are written matters.
 */
#include "host/live/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace velda::live {

namespace {

volatile sig_atomic_t caught = 0;
int wake_pipe[2] = {-1, -1};

struct termios saved_termios;
volatile sig_atomic_t raw_fd = -1;

// Written to the terminal on an emergency exit: the cursor shown again.
const char kShowCursor[] = "\x1b[?25h\r\n";
const char* volatile emergency_text = kShowCursor;

volatile sig_atomic_t resized = 0;
int resize_pipe[2] = {-1, -1};

void on_resize(int) {
  int saved_errno = errno;
  resized = 1;
  if (resize_pipe[1] >= 0) {
    char c = 1;
    ssize_t ignored = write(resize_pipe[1], &c, 1);
    (void)ignored;
  }
  errno = saved_errno;
}

size_t length_of(const char* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

void on_signal(int signo) {
  // The interrupted code may be about to test errno, which write can change.
  int saved_errno = errno;
  if (caught == 0) {
    caught = signo;
    if (wake_pipe[1] >= 0) {
      char c = 1;
      ssize_t ignored = write(wake_pipe[1], &c, 1);
      (void)ignored;
    }
  } else {
    terminal_restore();
    if (isatty(STDOUT_FILENO)) {
      const char* text = emergency_text;
      ssize_t ignored = write(STDOUT_FILENO, text, length_of(text));
      (void)ignored;
    }
    // _exit runs no destructors or atexit handlers, which may not be safe inside a handler.
    // SIGINT, number 2, gives status 130.
    _exit(128 + signo);
  }
  errno = saved_errno;
}

}  // namespace

void signals_install() {
  if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    wake_pipe[0] = wake_pipe[1] = -1;
  }
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // poll is not restarted despite this flag, and the pipe byte also covers a signal that lands
  // just before poll.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  struct sigaction ign = {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);
}

int signal_caught() { return caught; }

void resize_signal_install() {
  if (resize_pipe[0] < 0 && pipe2(resize_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    resize_pipe[0] = resize_pipe[1] = -1;
  }
  struct sigaction sa = {};
  sa.sa_handler = on_resize;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGWINCH, &sa, nullptr);
}

int resize_fd() { return resize_pipe[0]; }

bool resize_taken() {
  if (resize_pipe[0] >= 0) {
    char buf[64];
    // The pipe is non-blocking, so the loop ends once it is empty.
    while (read(resize_pipe[0], buf, sizeof buf) > 0) {
    }
  }
  bool was = resized != 0;
  resized = 0;
  return was;
}

void set_emergency_text(const char* text) { emergency_text = text ? text : kShowCursor; }

int signal_fd() { return wake_pipe[0]; }

bool terminal_enter_raw(int fd) {
  // Not a terminal, or one that belongs to another job (started with &):
  // leave it alone, as touching it would stop the player.
  if (!isatty(fd) || tcgetpgrp(fd) != getpgrp()) return false;
  struct termios t;
  if (tcgetattr(fd, &t) != 0) return false;
  saved_termios = t;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
  // With VMIN and VTIME both 0, read returns 0 at once when no key waits, which ends a caller's
  // read loop.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  t.c_cc[VQUIT] = _POSIX_VDISABLE;
  t.c_cc[VSUSP] = _POSIX_VDISABLE;
  // Set before the switch, with saved_termios already filled, so that a signal arriving in between
  // can still restore.
  raw_fd = fd;
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    raw_fd = -1;
    return false;
  }
  return true;
}

void terminal_restore() {
  int fd = raw_fd;
  if (fd < 0) return;
  tcsetattr(fd, TCSANOW, &saved_termios);
  // Cleared last: a signal before this line merely restores the same settings again.
  raw_fd = -1;
}

}  // namespace velda::live

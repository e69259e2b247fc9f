#include "host/live/live_system.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "host/live/terminal.h"

namespace velda::live {

namespace {

using Clock = std::chrono::steady_clock;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

bool same(const StatusView& a, const StatusView& b) {
  return a.line_no == b.line_no && a.order_pos == b.order_pos && a.order_count == b.order_count;
}

// The longest the key loop sleeps without looking at the audio device.
constexpr auto kLongestWait = std::chrono::milliseconds(100);
// The shortest, while the heard position waits for the device's next call.
constexpr auto kShortestWait = std::chrono::milliseconds(2);

}  // namespace

LiveSystem::LiveSystem(LiveRenderer& renderer, AudioDevice& audio)
    : renderer_(renderer), audio_(audio), out_tty_(isatty(STDOUT_FILENO) == 1) {
  in_tty_ = terminal_enter_raw(STDIN_FILENO);
}

LiveSystem::~LiveSystem() {
  terminal_restore();
  if (block_) std::free(block_);
  if (fd_ >= 0) ::close(fd_);
}

// --- Standard output ---------------------------------------------------------

void LiveSystem::out(const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = ::write(STDOUT_FILENO, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed pipe or a lost terminal: nothing to tell
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void LiveSystem::write(const char* text, u16 length) {
  out(text, length);
  for (u16 i = 0; i < length; ++i) {
    if (text[i] == '\n' || text[i] == '\r') column_ = 0;
    else ++column_;
  }
}

int LiveSystem::terminal_columns() const {
  struct winsize ws;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

void LiveSystem::write_status(const char* text, u16 length) {
  if (!out_tty_) {
    if (passes_ <= 1) out(text, length);
    return;
  }
  out(text, length);
  status_length_ += length;
  if (status_length_ > 0) {
    unsigned width = static_cast<unsigned>(terminal_columns());
    status_rows_ = (status_start_ + status_length_ - 1) / width;
  }
}

// --- The file and its block ---------------------------------------------------

u32 LiveSystem::file_size(const char* name) {
  struct stat st;
  if (::stat(name, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
  if (static_cast<uint64_t>(st.st_size) > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  return static_cast<u32>(st.st_size);
}

bool LiveSystem::block_alloc(u32 size) {
  block_ = static_cast<u8*>(std::malloc(size));
  return block_ != nullptr;
}

void LiveSystem::block_free() {
  // The device goes first: nothing may render from the image once it is gone.
  audio_.close();
  std::free(block_);
  block_ = nullptr;
}

bool LiveSystem::file_open(const char* name) {
  fd_ = ::open(name, O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

u32 LiveSystem::file_read(u32 count) {
  u32 got = 0;
  while (got < count) {
    ssize_t n = ::read(fd_, block_ + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<u32>(n);
  }
  return got;
}

void LiveSystem::file_close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// --- Cursor ---------------------------------------------------------------------

void LiveSystem::cursor_get(u8& column, u8& row) {
  status_start_ = column_;
  column = static_cast<u8>(std::min(column_, 255u));
  row = 0;  // rows are counted from the status line's own first row
}

void LiveSystem::cursor_move(u8 column, u8 /*row*/) {
  ++passes_;
  if (out_tty_) {
    char seq[32];
    int n = std::snprintf(seq, sizeof seq, "\r");
    if (status_rows_ > 0) n += std::snprintf(seq + n, sizeof seq - n, "\x1b[%uA", status_rows_);
    if (column > 0) n += std::snprintf(seq + n, sizeof seq - n, "\x1b[%uC", static_cast<unsigned>(column));
    out(seq, static_cast<size_t>(n));
  }
  status_start_ = column;
  status_length_ = 0;
  status_rows_ = 0;
}

void LiveSystem::cursor_hide() {
  if (out_tty_) out("\x1b[?25l", 6);
}

void LiveSystem::cursor_restore() {
  if (out_tty_) out("\x1b[?25h", 6);
}

// --- Keys -------------------------------------------------------------------------

void LiveSystem::read_terminal() {
  if (!in_tty_) return;
  uint8_t buf[256];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    keys_.feed(buf, static_cast<size_t>(n), now_ms());
  }
  keys_.expire(now_ms());
}

bool LiveSystem::stop_requested() {
  if (signal_caught() != 0) return true;
  if (renderer_.started() && audio_failure_.empty() && !audio_.healthy())
    audio_failure_ = "the audio device stopped during play";
  return !audio_failure_.empty();
}

bool LiveSystem::key_waiting() {
  if (!scan_pending_ && stop_requested()) return true;
  read_terminal();
  return keys_.has_code();
}

u8 LiveSystem::key_read() {
  if (scan_pending_) {
    scan_pending_ = false;
    return keys_.next_code();
  }
  // A signal or a failed device ends the loop the way Esc does.
  if (stop_requested()) {
    return KeyDecoder::kEsc;
  }
  while (!keys_.has_code()) {
    struct pollfd fds[2];
    int n = 0;
    if (signal_fd() >= 0) fds[n++] = {signal_fd(), POLLIN, 0};
    if (in_tty_) fds[n++] = {STDIN_FILENO, POLLIN, 0};
    poll(fds, static_cast<nfds_t>(n), KeyDecoder::kEscTimeoutMs);
    read_terminal();
    if (stop_requested()) {
      return KeyDecoder::kEsc;
    }
  }
  u8 code = keys_.next_code();
  if (code == KeyDecoder::kExtended) scan_pending_ = true;
  return code;
}

void LiveSystem::flush_key_buffer() {
  if (in_tty_) {
    tcflush(STDIN_FILENO, TCIFLUSH);
    uint8_t buf[256];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
  }
  keys_.clear();
  scan_pending_ = false;
}

// --- Playback ------------------------------------------------------------------------

const char* LiveSystem::output_open() {
  std::string why;
  if (!audio_.open(why)) {
    output_error_ = "cannot open the audio device (" + why + ")";
    return output_error_.c_str();
  }
  try {
    renderer_.set_output_rate(audio_.rate());
  } catch (const std::exception& e) {
    audio_.close();
    output_error_ = std::string("cannot resample to the audio device's rate (") + e.what() + ")";
    return output_error_.c_str();
  }
  audio_.start(renderer_);
  return nullptr;
}

StatusView LiveSystem::status_view(const Player& player) {
  if (!renderer_.started()) return System::status_view(player);
  Position p = renderer_.position_at(audio_.heard_frame(Clock::now()));
  return StatusView{p.line_no, p.order_pos, p.order_count};
}

void LiveSystem::pass_wait(const StatusView& shown) {
  for (;;) {
    // Cleared before looking, so a call of the device or a change rendered
    // after this wakes the poll.
    audio_.drain_wake();
    renderer_.drain_change();
    if (stop_requested() || keys_.has_code()) return;
    auto now = Clock::now();
    if (renderer_.started()) {
      uint64_t heard = audio_.heard_frame(now);
      Position p = renderer_.position_at(heard);
      if (!same(StatusView{p.line_no, p.order_pos, p.order_count}, shown)) return;
    }

    // Sleep until the heard position reaches the next recorded change, a key
    // or a signal arrives, or a pending ESC has waited long enough. A change
    // not rendered yet waits for the renderer to record it; one due while
    // the device is late waits for the device's next call.
    auto deadline = now + kLongestWait;
    bool wait_for_device = false;
    bool wait_for_render = false;
    if (renderer_.started()) {
      uint64_t heard = audio_.heard_frame(now);
      uint64_t next = renderer_.next_change_after(heard);
      auto change = audio_.when_heard(next);
      if (next != UINT64_MAX && change > now) {
        deadline = std::min(deadline, change);
      } else if (next == UINT64_MAX && renderer_.change_fd() >= 0) {
        wait_for_render = true;
      } else if (audio_.wake_fd() >= 0) {
        wait_for_device = true;
      } else {
        deadline = std::min(deadline, now + kShortestWait);
      }
    }
    int timeout = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
    int esc = keys_.timeout_ms(now_ms());
    if (esc >= 0) timeout = std::min(timeout, esc + 1);

    struct pollfd fds[3];
    int n = 0;
    if (signal_fd() >= 0) fds[n++] = {signal_fd(), POLLIN, 0};
    if (in_tty_) fds[n++] = {STDIN_FILENO, POLLIN, 0};
    if (wait_for_device) fds[n++] = {audio_.wake_fd(), POLLIN, 0};
    if (wait_for_render) fds[n++] = {renderer_.change_fd(), POLLIN, 0};
    if (poll(fds, static_cast<nfds_t>(n), timeout) > 0) {
      // A terminal that has hung up stays readable for ever: stop reading
      // it (its SIGHUP ends the run).
      for (int i = 0; i < n; ++i)
        if (fds[i].fd == STDIN_FILENO && (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL))) in_tty_ = false;
    }
    read_terminal();
  }
}

int LiveSystem::loop_exit_status() {
  if (signal_caught() != 0) return 128 + signal_caught();
  if (!audio_failure_.empty()) return 1;
  return 0;
}

}  // namespace velda::live

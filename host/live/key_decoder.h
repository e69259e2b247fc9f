// Turns the bytes a terminal sends for key presses into the PC keyboard's
// key codes as the front end reads them: an ordinary key is its character,
// an extended key is 0 followed by its scan code.
//
// Arrows come as ESC [ A..D (normal cursor keys) or ESC O A..D (application
// cursor keys). A lone ESC is the Esc key once no further byte has followed
// it for kEscTimeoutMs. Other escape sequences (function keys, keys with
// modifiers, ...) are read whole and dropped: they are keys that do nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace velda::live {

class KeyDecoder {
 public:
  static constexpr int kEscTimeoutMs = 50;

  static constexpr uint8_t kEsc = 0x1B;
  static constexpr uint8_t kExtended = 0x00;
  static constexpr uint8_t kScanUp = 0x48;
  static constexpr uint8_t kScanLeft = 0x4B;
  static constexpr uint8_t kScanRight = 0x4D;
  static constexpr uint8_t kScanDown = 0x50;

  // Bytes read from the terminal at time `now_ms` (any monotonic clock).
  void feed(const uint8_t* bytes, size_t n, int64_t now_ms);
  // Completes a pending ESC whose time has run out by `now_ms`.
  void expire(int64_t now_ms);
  // Milliseconds from `now_ms` until a pending ESC runs out; -1 when none is
  // pending.
  int timeout_ms(int64_t now_ms) const;

  bool has_code() const { return !codes_.empty(); }
  // The next key code; an extended key's two codes are queued together.
  uint8_t next_code();
  // Discards everything, pending bytes included.
  void clear();

 private:
  void byte(uint8_t b);
  void flush_pending();
  void key(uint8_t code) { codes_.push_back(code); }
  void extended(uint8_t scan) {
    codes_.push_back(kExtended);
    codes_.push_back(scan);
  }

  enum class State { ground, esc, csi, ss3 };
  State state_ = State::ground;
  std::string csi_params_;
  int64_t esc_time_ = 0;
  int64_t now_ = 0;
  std::deque<uint8_t> codes_;
};

}  // namespace velda::live

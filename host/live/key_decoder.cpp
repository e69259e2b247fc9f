#include "host/live/key_decoder.h"

namespace velda::live {

namespace {
constexpr size_t kLongestParams = 16;
bool is_final(uint8_t b) { return b >= 0x40 && b <= 0x7E; }
bool is_param(uint8_t b) { return b >= 0x20 && b <= 0x3F; }
}  // namespace

void KeyDecoder::feed(const uint8_t* bytes, size_t n, int64_t now_ms) {
  expire(now_ms);
  now_ = now_ms;
  for (size_t i = 0; i < n; ++i) byte(bytes[i]);
}

void KeyDecoder::byte(uint8_t b) {
  switch (state_) {
    case State::ground:
      if (b == kEsc) {
        state_ = State::esc;
        esc_time_ = now_;
      } else {
        key(b);
      }
      return;
    case State::esc:
      if (b == '[') {
        state_ = State::csi;
        csi_params_.clear();
      } else if (b == 'O') {
        state_ = State::ss3;
      } else {
        // ESC before anything else (another ESC, or a key sent with Alt):
        // the Esc key, then that byte on its own.
        key(kEsc);
        state_ = State::ground;
        byte(b);
      }
      return;
    case State::csi:
      if (is_final(b)) {
        state_ = State::ground;
        if (!csi_params_.empty()) return;  // a key with modifiers or a number
        if (b == 'A') extended(kScanUp);
        if (b == 'B') extended(kScanDown);
        if (b == 'C') extended(kScanRight);
        if (b == 'D') extended(kScanLeft);
      } else if (is_param(b) && csi_params_.size() < kLongestParams) {
        csi_params_.push_back(static_cast<char>(b));
      } else {
        // Not a sequence after all: drop what was gathered, keep the byte.
        state_ = State::ground;
        byte(b);
      }
      return;
    case State::ss3:
      state_ = State::ground;
      if (b == 'A') extended(kScanUp);
      else if (b == 'B') extended(kScanDown);
      else if (b == 'C') extended(kScanRight);
      else if (b == 'D') extended(kScanLeft);
      else if (!is_final(b)) byte(b);
      return;
  }
}

void KeyDecoder::flush_pending() {
  // Whatever began with ESC and stopped short: the Esc key, then the bytes
  // that followed it as ordinary keys.
  State was = state_;
  state_ = State::ground;
  key(kEsc);
  if (was == State::csi) {
    key('[');
    for (char c : csi_params_) key(static_cast<uint8_t>(c));
  } else if (was == State::ss3) {
    key('O');
  }
}

void KeyDecoder::expire(int64_t now_ms) {
  if (state_ != State::ground && now_ms - esc_time_ >= kEscTimeoutMs) flush_pending();
}

int KeyDecoder::timeout_ms(int64_t now_ms) const {
  if (state_ == State::ground) return -1;
  int64_t left = esc_time_ + kEscTimeoutMs - now_ms;
  return left < 0 ? 0 : static_cast<int>(left);
}

uint8_t KeyDecoder::next_code() {
  if (codes_.empty()) return 0;
  uint8_t c = codes_.front();
  codes_.pop_front();
  return c;
}

void KeyDecoder::clear() {
  codes_.clear();
  state_ = State::ground;
  csi_params_.clear();
}

}  // namespace velda::live

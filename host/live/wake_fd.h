// One thread's wake-up for another thread's poll(): an eventfd that turns
// readable when signalled and stays so until drained, however many signals
// came in between, so the waiting side wakes once for all of them.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace velda::live {

class WakeFd {
 public:
  WakeFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~WakeFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  // What to poll for reading; -1 where no eventfd could be made (then
  // nothing is signalled and the waiting side wakes on its own timeout).
  int fd() const { return fd_; }
  void signal() const {
    if (fd_ < 0) return;
    const uint64_t one = 1;
    ssize_t ignored = ::write(fd_, &one, sizeof one);
    (void)ignored;  // full or failed: it is readable already, or never will be
  }
  void drain() const {
    if (fd_ < 0) return;
    uint64_t count;
    ssize_t ignored = ::read(fd_, &count, sizeof count);
    (void)ignored;  // nothing to read is fine: it was not signalled
  }

 private:
  int fd_;
};

}  // namespace velda::live

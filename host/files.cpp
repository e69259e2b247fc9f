/*
 * Reads a whole input into memory, from a path or standard input; both ways end in one read loop,
 * which reports failures as text prefixed with the input's name.
 */
#include "host/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velda::host {

namespace {

// Reads `fd` to its end; on failure puts "<name>: read error: ..." in `error`.
bool read_all(int fd, const std::string& name, std::vector<uint8_t>& bytes, std::string& error) {
  bytes.clear();
  uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is tried again rather than
      // reported.
      if (errno == EINTR) continue;
      error = name + ": read error: " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  if (bytes.empty()) {
    error = name + ": the file is empty";
    return false;
  }
  return true;
}

}  // namespace

bool read_standard_input(std::vector<uint8_t>& bytes, std::string& error) {
  return read_all(STDIN_FILENO, "-", bytes, error);
}

bool read_file(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // The message is built before close, which may overwrite errno.
    error = path + ": cannot open: " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // Opening a directory read-only succeeds, so it has to be turned away here to get its own
  // message.
  if (!S_ISREG(st.st_mode)) {
    error = path + (S_ISDIR(st.st_mode) ? ": is a directory" : ": not a regular file");
    ::close(fd);
    return false;
  }
  bool ok = read_all(fd, path, bytes, error);
  ::close(fd);
  return ok;
}

}  // namespace velda::host

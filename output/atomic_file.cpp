/*
 * Keeps an output's old content in place until the new content is complete, and handles targets
 * that cannot be replaced. The constructor picks one of two routes, a direct descriptor for an
 * existing non-regular target or a temporary file beside the resolved path, and write() then
 * treats both alike through fd_. A system call that fails in write() or commit() goes through
 * abort(), which sets done_ so that later calls throw. The order is construct, write() as often as
 * needed, then commit() once. The free functions clear leftovers, wrap that sequence for one
 * buffer, and compare paths.
 */
#include "output/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace velda::output {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

std::string folder_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Error AtomicFile::error(const std::string& what) const {
  return Error("cannot write '" + target_ + "': " + what);
}

AtomicFile::AtomicFile(std::string target) : target_(std::move(target)) {
  if (target_.empty()) throw Error("cannot write '': empty file name");
  struct stat st;
  // stat() follows links, so a link to a device also takes the direct route. A target that does
  // not exist yet falls through to the temporary file.
  if (::stat(target_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw error("it is a folder");
    if (!S_ISREG(st.st_mode)) {
      // A device or FIFO: nothing to rename onto, write straight to it.
      fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd_ < 0) throw error(errno_text(errno));
      direct_ = true;
      return;
    }
  }
  // Writing through a symbolic link replaces the file it points at and keeps
  // the link (renaming onto the link itself would replace the link).
  std::string real = target_;
  struct stat lst;
  if (::lstat(target_.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char* r = ::realpath(target_.c_str(), nullptr);
    if (!r) throw error("it is a link to a file that does not exist");
    real = r;
    std::free(r);
  }
  real_ = real;
  std::string folder = folder_of(real);
  std::string base = base_of(real);
  if (base.empty()) throw error("no file name");
  // "out/song.wav" gives "out/.song.wav.velda-tmp-XXXXXX". The root folder already ends in a
  // slash, so none is added for it.
  std::string pattern = (folder == "/" ? std::string("/") : folder + "/") + "." + base + kTempInfix + "XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  fd_ = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd_ < 0) {
    // Saved first, because the stat() calls below may overwrite errno.
    int e = errno;
    struct stat fst;
    if (e == ENOENT && ::stat(folder.c_str(), &fst) != 0) throw error("folder '" + folder + "' does not exist");
    if (e == ENOTDIR || (::stat(folder.c_str(), &fst) == 0 && !S_ISDIR(fst.st_mode)))
      throw error("'" + folder + "' is not a folder");
    throw error("cannot create a file in '" + folder + "': " + errno_text(e));
  }
  temp_ = buf.data();
  // mkstemp makes the file 0600: a replaced file keeps its mode, a new one
  // gets the usual mode for new files.
  mode_t mode;
  struct stat old;
  if (::stat(real.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    mode = old.st_mode & 07777;
  } else {
    // The mask can be read only by setting it, so it is put back at once. A mask of 022 gives mode
    // 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(fd_, mode) != 0) {
    int e = errno;
    // The destructor does not run when a constructor throws, so the descriptor and the temporary
    // file are released here.
    abort();
    throw error(errno_text(e));
  }
}

AtomicFile::~AtomicFile() {
  if (!done_) abort();
}

// Can be called repeatedly: a closed descriptor is -1 and a removed or renamed file leaves temp_
// empty, so nothing is released twice. On the direct route temp_ is empty and just the descriptor
// is closed.
void AtomicFile::abort() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
  done_ = true;
}

void AtomicFile::write(const void* data, size_t size) {
  if (done_ || fd_ < 0) throw error("file already closed");
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // A call may take fewer bytes than asked: if 4 of 10 are accepted, the next round sends 6 from
    // p + 4.
    ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      abort();
      throw error(errno_text(e));
    }
    if (n == 0) {
      abort();
      throw error("the device accepts no more data");
    }
    p += n;
    size -= size_t(n);
  }
}

void AtomicFile::commit() {
  if (done_ || fd_ < 0) throw error("file already closed");
  if (::fsync(fd_) != 0) {
    int e = errno;
    // Devices and pipes may not support fsync; that is no failure of ours.
    if (!(direct_ && (e == EINVAL || e == EROFS || e == ENOTSUP))) {
      abort();
      throw error(errno_text(e));
    }
  }
  // fd_ is given up before close(), so that abort() after a failed close does not close a number
  // that may already belong to another open file.
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    int e = errno;
    abort();
    throw error(errno_text(e));
  }
  if (!direct_) {
    if (::rename(temp_.c_str(), real_.c_str()) != 0) {
      int e = errno;
      abort();
      throw error(errno_text(e));
    }
    temp_.clear();
    // Make the rename itself durable.
    int dfd = ::open(folder_of(real_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  done_ = true;
}

size_t remove_stale_temporaries(const std::string& folder, int min_age_seconds) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return 0;
  size_t removed = 0;
  time_t now = ::time(nullptr);
  std::string infix = kTempInfix;
  while (struct dirent* e = ::readdir(dir)) {
    // In ".a.wav.velda-tmp-AbC123" the infix starts at 6, and 6 + 11 + 6 equals the length of 23.
    std::string name = e->d_name;
    // ".<name>.velda-tmp-XXXXXX": six characters from mkstemp's set.
    size_t at = name.rfind(infix);
    if (name.size() < 2 || name[0] != '.' || at == std::string::npos || at < 1 ||
        name.size() != at + infix.size() + 6)
      continue;
    std::string path = (folder.empty() ? std::string(".") : folder) + "/" + name;
    struct stat st;
    // lstat() judges the entry itself, so a symbolic link with a matching name is skipped.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (now - st.st_mtime < min_age_seconds) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

void write_file_atomic(const std::string& path, const uint8_t* data, size_t size) {
  AtomicFile f(path);
  f.write(data, size);
  f.commit();
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // A path that cannot be examined counts as different, so an output that does not exist yet
  // passes check_not_input().
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void check_not_input(const std::string& input, const std::string& output) {
  if (same_file(input, output))
    throw Error("refusing to overwrite the input file '" + output + "'");
}

}  // namespace velda::output

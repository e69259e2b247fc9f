// Output files that are either complete or absent.
//
// AtomicFile writes into a temporary file created in the target's own folder
// (so the final rename stays on one file system), checks every write, and on
// commit() fsyncs, closes and renames it onto the target. If anything fails,
// or the object is destroyed without commit(), the temporary file is removed
// and the target is left as it was. Errors are velda::output::Error with a
// message that names the target file.
//
// A replaced file keeps its permission bits. A process killed mid-write can
// leave its ".<name>.velda-tmp-XXXXXX" file behind in the target's folder;
// remove_stale_temporaries clears such files away.
//
// A target that is a symbolic link to a file: the file it points at is
// replaced and the link kept.
//
// A target that already exists and is not a regular file (a character device
// such as /dev/null or /dev/full, a FIFO) cannot be replaced by rename; it is
// opened and written directly, with the same checks on every write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "output/chiplog.h"  // Error

namespace velda::output {

// What the temporary files' names carry between the target's name and the
// six random characters.
constexpr const char* kTempInfix = ".velda-tmp-";

class AtomicFile {
 public:
  explicit AtomicFile(std::string target);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void write(const void* data, size_t size);
  // Flushes to stable storage and moves the file into place.
  void commit();
  // Removes the temporary file now; the target stays untouched.
  void abort() noexcept;

  int fd() const { return fd_; }
  const std::string& target() const { return target_; }
  const std::string& temp_path() const { return temp_; }  // empty when writing directly
  // Builds an Error "cannot write '<target>': <what>".
  Error error(const std::string& what) const;

 private:
  std::string target_;
  std::string real_;  // target_ with a final symbolic link resolved
  std::string temp_;
  int fd_ = -1;
  bool direct_ = false;
  bool done_ = false;
};

// Removes the temporary files of ours (the pattern above, owned by this
// user) in `folder` that were last written at least `min_age_seconds` ago:
// what a killed render left. Returns how many it removed.
size_t remove_stale_temporaries(const std::string& folder, int min_age_seconds = 60);

// Writes `bytes` to `path`, complete or not at all.
void write_file_atomic(const std::string& path, const uint8_t* data, size_t size);
inline void write_file_atomic(const std::string& path, const std::vector<uint8_t>& bytes) {
  write_file_atomic(path, bytes.data(), bytes.size());
}

// True when both paths exist and name the same file (same device and inode),
// whatever the spelling of the paths or the links between them.
bool same_file(const std::string& a, const std::string& b);
// Throws Error "refusing to overwrite the input file '<output>'" when they are
// the same file.
void check_not_input(const std::string& input, const std::string& output);

}  // namespace velda::output

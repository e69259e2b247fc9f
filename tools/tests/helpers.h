// Shared by the companion programs' tests: running the programs with a time
// limit, scratch folders, small modules built in code, reading audio files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velda::tools::test {

using Bytes = std::vector<uint8_t>;

struct Result {
  int status = -1;  // exit status; -1 when it did not exit normally (a crash, the time limit)
  std::string out;
  std::string err;
};

// Runs `args` (a shell command line, arguments already quoted) with a time
// limit, capturing standard output (or sending it to `stdout_to`) and error.
Result run(const std::string& args, int timeout_seconds = 120, const std::string& stdout_to = "");
std::string quote(const std::string& s);

// The programs under test and the bundled examples.
std::string render_program();
std::string info_program();
std::string examples_dir();
std::vector<std::string> example_modules();  // examples/*.vdm, sorted

// A fresh, empty folder for one test; removed with its contents at the end.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const Bytes& bytes) const;
  // Names of the entries in the folder, sorted.
  std::vector<std::string> list() const;

 private:
  std::string dir_;
};

Bytes read_bytes(const std::string& path);
bool exists(const std::string& path);

// A module in the file format: header (flags), optional description,
// instruments, order list, pattern table and patterns laid out after it.
struct ModuleLayout {
  uint8_t flags = 6;
  std::string description;  // used when flags bit 7 is set
  std::vector<Bytes> instruments;  // each: number byte + 11 data bytes
  Bytes orders = {0};
  std::vector<Bytes> patterns;     // each: its line records as stored; empty: table entry 0
};
Bytes build_module(const ModuleLayout& layout);
// One instrument record: a plain sine voice, numbered n.
Bytes sine_instrument(uint8_t n);

struct Audio {
  int rate = 0;
  int channels = 0;
  int format = 0;          // libsndfile's format word
  std::vector<float> left;  // the first channel, full scale 1.0
};
Audio read_audio(const std::string& path);

}  // namespace velda::tools::test

/*
 * Builds the inputs that tests need and gathers what the programs leave behind. A test typically
 * lays out a module in memory, writes it into a scratch folder, runs a program through the shell,
 * then reads the captured text or the output file back. Paths placed in a command line go through
 * quoting first. Failures to create a folder or open audio throw, while an unreadable plain file
 * simply yields no bytes.
 */
#include "tools/tests/helpers.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace velda::tools::test {

std::string quote(const std::string& s) {
  std::string q = "'";
  // A single quote can't be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

Result run(const std::string& args, int timeout_seconds, const std::string& stdout_to) {
  Scratch capture;
  std::string out = capture.path("out"), err = capture.path("err");
  // With stdout_to set, the capture file is never created, so r.out stays empty. Input from
  // /dev/null keeps a program from waiting on the terminal.
  std::string command = "timeout -k 5 " + std::to_string(timeout_seconds) + " " + args + " >" + quote(stdout_to.empty() ? out : stdout_to) +
                        " 2>" + quote(err) + " </dev/null";
  int raw = std::system(command.c_str());
  Result r;
  if (raw != -1 && WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
  // timeout exits with 124 when the limit ends the program, and 137 (128 + 9) when the follow-up
  // KILL was needed.
  if (r.status == 124 || r.status == 137) r.status = -1;  // the time limit
  Bytes o = read_bytes(out), e = read_bytes(err);
  r.out.assign(o.begin(), o.end());
  r.err.assign(e.begin(), e.end());
  return r;
}

std::string render_program() { return VELDA_RENDER; }
std::string info_program() { return VELDA_INFO; }
std::string examples_dir() { return VELDA_EXAMPLES; }

std::vector<std::string> example_modules() {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(examples_dir()))
    if (e.path().extension() == ".vdm") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

Scratch::Scratch() {
  std::string pattern = (fs::temp_directory_path() / "velda-tools-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!mkdtemp(name.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = name.data();
}

Scratch::~Scratch() {
  std::error_code ec;
  // Restores the owner's access to the folder so its entries can be removed; the error_code
  // overloads report failures without throwing from the destructor.
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(dir_, ec);
}

std::string Scratch::write(const std::string& name, const Bytes& bytes) const {
  std::string p = path(name);
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return p;
}

std::vector<std::string> Scratch::list() const {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

Bytes read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
  std::error_code ec;
  // Looks at the link itself, so a dangling symbolic link counts as existing.
  return fs::exists(fs::symlink_status(path, ec));
}

Bytes build_module(const ModuleLayout& layout) {
  Bytes m = {'R', 'A', 'D', ' '};
  for (char c : std::string("tools tests ")) m.push_back(uint8_t(c));
  m.push_back(0x10);
  m.push_back(layout.flags);
  if (layout.flags & 0x80) {
    m.insert(m.end(), layout.description.begin(), layout.description.end());
    m.push_back(0);
  }
  for (const Bytes& ins : layout.instruments) m.insert(m.end(), ins.begin(), ins.end());
  m.push_back(0);
  m.push_back(uint8_t(layout.orders.size()));
  m.insert(m.end(), layout.orders.begin(), layout.orders.end());
  size_t table = m.size();
  // The zero-filled table is reserved first because offsets count from the image's start and
  // depend on its size. With default flags and orders and one pattern, the table sits at 21 and
  // the pattern at 23, stored as 17h 00h.
  m.resize(m.size() + 2 * layout.patterns.size());
  for (size_t i = 0; i < layout.patterns.size(); ++i) {
    if (layout.patterns[i].empty()) continue;
    m[table + 2 * i] = uint8_t(m.size());
    m[table + 2 * i + 1] = uint8_t(m.size() >> 8);
    m.insert(m.end(), layout.patterns[i].begin(), layout.patterns[i].end());
  }
  return m;
}

Bytes sine_instrument(uint8_t n) {
  // Carrier at full level, modulator silent (attenuation 3Fh), FM: a
  // sustained sine. Bytes: 20h c/m, 40h c/m, 60h c/m, 80h c/m, C0h, E0h c/m.
  return {n, 0x21, 0x21, 0x00, 0x3F, 0xF2, 0xF2, 0x44, 0x44, 0x00, 0x00, 0x00};
}

Audio read_audio(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) throw std::runtime_error("cannot open " + path);
  Audio a;
  a.rate = info.samplerate;
  a.channels = info.channels;
  a.format = info.format;
  std::vector<float> frames(size_t(info.frames) * size_t(info.channels));
  sf_readf_float(f, frames.data(), info.frames);
  sf_close(f);
  // Samples are interleaved, so in stereo frame 3 starts at index 6.
  for (size_t i = 0; i < size_t(info.frames); ++i) a.left.push_back(frames[i * size_t(info.channels)]);
  return a;
}

}  // namespace velda::tools::test

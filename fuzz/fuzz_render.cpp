// One offline render end to end, as velda-render runs it, on a short length:
// the input is a module or a chip log; its first byte picks the output
// format and whether the front end's actions are played. The files live in a
// private folder (on /dev/shm when there is one, so that syncing is cheap).
//
// Checks: a render that succeeds leaves exactly its output file, and a
// chip-log output reads back; one that fails says so naming the input and
// leaves no output and no temporary file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "host/files.h"
#include "host/render_job.h"
#include "output/atomic_file.h"
#include "output/chiplog.h"

using namespace velda;
using namespace velda::host;

namespace {

const std::string& work_dir() {
  static std::string dir = [] {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    std::string t = base + "/velda-fuzz-render-XXXXXX";
    if (!mkdtemp(&t[0])) fuzz::fail("cannot make a work folder");
    return t;
  }();
  return dir;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

void write_all(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fuzz::fail("cannot write the input file");
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) fuzz::fail("cannot write the input file");
    data += n;
    size -= static_cast<size_t>(n);
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const formats[] = {"wav", "log", "dro", "regs", "vgm", "flac", "wav", "log"};
  uint8_t sel = data[0];
  bool is_module = size >= 5 && data[1] == 'R' && data[2] == 'A' && data[3] == 'D' && data[4] == ' ';

  RenderOptions o;
  o.format = formats[sel & 7];
  // velda-render looks for a module's loop for VGM output (up to hours of
  // play, by design); keep the render short and take the log format instead.
  if (is_module && o.format == "vgm") o.format = "log";
  o.ticks = 150;
  o.seconds = 0.1;
  o.rate = (sel & 8) ? 22050 : 48000;
  o.channels = (sel & 16) ? 1 : 2;
  if (sel & 32) o.keys = {{0, Action::minus}, {10, Action::right}, {20, Action::left}, {40, Action::esc}};
  if (sel & 64) o.loops = 3;

  const std::string dir = work_dir();
  RenderJob job;
  job.input = dir + "/in";
  job.output = dir + "/out." + extension_of(o.format);
  write_all(job.input, data + 1, size - 1);

  std::string message;
  bool ok = run_render_job(job, o, message, [](double f) { FUZZ_CHECK(f >= 0 && f <= 1.0000001); });
  std::vector<std::string> left = entries(dir);
  if (ok) {
    FUZZ_CHECK(left.size() == 2);
    if (o.format == "log" || o.format == "dro" || o.format == "vgm") {
      std::vector<uint8_t> bytes;
      std::string error;
      if (!host::read_file(job.output, bytes, error)) fuzz::fail("a chip log that velda-render wrote cannot be read");
      try {
        output::read_chip_log(bytes);
      } catch (const output::Error&) {
        fuzz::fail("a chip log that velda-render wrote does not read back");
      }
    }
  } else {
    FUZZ_CHECK(!message.empty());
    FUZZ_CHECK(message.find(job.input) != std::string::npos || message.find(job.output) != std::string::npos);
    FUZZ_CHECK(left.size() == 1);
  }
  unlink(job.output.c_str());
  unlink(job.input.c_str());
  return 0;
}

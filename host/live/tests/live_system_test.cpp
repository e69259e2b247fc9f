/*
 * Checks in a fresh temporary directory that file_size gives a regular file's byte count, also
 * through a symlink, and 0 for the other paths tried, so 0 cannot tell an empty file from a
 * missing one.
 */
#include "host/live/live_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace velda::live {
namespace {

class FileSize : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "velda-live-XXXXXX";
    // Rewrites the X's in place, so dir_ can only be taken from pattern afterwards.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string path(const char* name) { return dir_ + "/" + name; }
  // The temporary stream closes as the statement ends, so the bytes are written before any size is
  // asked.
  void make(const char* name, size_t bytes) { std::ofstream(path(name), std::ios::binary) << std::string(bytes, 'x'); }

  std::string dir_;
};

TEST_F(FileSize, RegularFilesOnly) {
  make("module.vdm", 123);
  make(".hidden", 7);
  make("read-only", 9);
  chmod(path("read-only").c_str(), 0444);
  make("empty", 0);
  mkdir(path("directory").c_str(), 0755);
  // Nothing writes to this fifo, so a blocking open for reading would hang the test.
  mkfifo(path("fifo").c_str(), 0644);
  // The relative target resolves from the link's own directory, giving 123.
  symlink("module.vdm", path("link").c_str());
  symlink("nowhere", path("dangling").c_str());

  LiveRenderer renderer;
  AudioDevice audio;
  LiveSystem system(renderer, audio);
  struct Case {
    const char* name;
    u32 size;
  } cases[] = {
      {"module.vdm", 123}, {".hidden", 7},  {"read-only", 9}, {"empty", 0}, {"directory", 0},
      {"fifo", 0},         {"link", 123},   {"dangling", 0},  {"missing", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(system.file_size(path(c.name).c_str()), c.size) << c.name;
  EXPECT_EQ(system.file_size(""), 0u);
  EXPECT_EQ(system.file_size("/dev/null"), 0u);
}

}  // namespace
}  // namespace velda::live

// Output files appear complete or not at all.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "output/atomic_file.h"
#include "output/audio_file.h"
#include "output/chiplog.h"
#include "output/tests/temp_dir.h"

using namespace velda::output;
using namespace velda::output::test;
namespace fs = std::filesystem;

namespace {

// Only Error is caught, so an exception of another type passes through to the caller. The fallback
// text contains none of the phrases the tests search for, so a call that unexpectedly succeeds
// fails its message check.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// The writes are 10 samples apart and the total runs 10 past the last one: for n = 10 the last
// write is at 90 and the total is 100. The second field cycles through 0xA0 to 0xA8, the third
// wraps after 255.
ChipLog big_log(size_t n) {
  ChipLog log;
  for (size_t i = 0; i < n; ++i) log.writes.push_back({i * 10, uint8_t(0xA0 + i % 9), uint8_t(i)});
  log.total_samples = n * 10;
  return log;
}

// Runs `body` in a child process and returns its exit status (-1 if killed).
int in_child(const std::function<int()>& body) {
  // Text still waiting in stdio buffers would be copied by fork() and could then be printed by
  // both processes.
  fflush(nullptr);
  pid_t pid = fork();
  // _exit() ends the child without unwinding or running exit handlers. A normal return would carry
  // on with the parent's test run and let the child's copy of TempDir delete the folder the parent
  // still checks.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(AtomicFile, WritesAndReplacesWholeFiles) {
  TempDir dir;
  std::string target = dir.file("out.bin");
  write_file_atomic(target, std::vector<uint8_t>{'o', 'l', 'd'});
  EXPECT_EQ(slurp(target), "old");
  {
    AtomicFile f(target);
    f.write("ne", 2);
    EXPECT_EQ(slurp(target), "old");  // untouched until commit
    f.write("w", 1);
    f.commit();
  }
  EXPECT_EQ(slurp(target), "new");
  {
    // No commit here: leaving the scope must discard the bytes and keep the previous contents.
    AtomicFile f(target);
    f.write("abandoned", 9);
  }
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"out.bin"});
  // Only the owner's read bit is checked, since others can depend on the process's umask.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_read, fs::perms::owner_read);
  // Mode 0740 has an execute bit, which newly created data files do not normally get, so finding
  // it afterwards shows that the mode was carried over from the replaced file.
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read);
  write_file_atomic(target, std::vector<uint8_t>{'n', 'e', 'w'});
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_all | fs::perms::group_read);

  // Through a symbolic link: the file pointed at is replaced, the link kept.
  fs::create_directory(dir.file("sub"));
  // The link's text is relative to the folder it lies in, so "../out.bin" leads to the target only
  // when it is resolved from "sub", not from the working directory.
  fs::create_symlink("../out.bin", dir.file("sub/link"));
  write_file_atomic(dir.file("sub/link"), std::vector<uint8_t>{'v', 'i', 'a'});
  EXPECT_TRUE(fs::is_symlink(dir.file("sub/link")));
  EXPECT_EQ(slurp(target), "via");
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"out.bin", "sub"}));
  fs::create_symlink("nowhere", dir.file("sub/dangling"));
  EXPECT_THROW(write_file_atomic(dir.file("sub/dangling"), std::vector<uint8_t>{'x'}), Error);
}

TEST(AtomicFile, FailuresNameTheTargetAndLeaveNoFile) {
  TempDir dir;
  std::string missing = dir.file("no-such-folder/out.vgm");
  ChipLog log = big_log(10);
  std::string msg = error_of([&] { write_vgm_file(missing, log); });
  // The quotes are part of the search: the message must name the path the caller gave, not a
  // temporary one.
  EXPECT_NE(msg.find("'" + missing + "'"), std::string::npos) << msg;
  EXPECT_NE(msg.find("does not exist"), std::string::npos) << msg;

  fs::create_directory(dir.file("a-folder"));
  msg = error_of([&] { write_dro_file(dir.file("a-folder"), log); });
  EXPECT_NE(msg.find("it is a folder"), std::string::npos) << msg;

  // The rename itself fails: the target turned into a folder meanwhile.
  std::string late = dir.file("late");
  msg = error_of([&] {
    AtomicFile f(late);
    f.write("x", 1);
    fs::create_directory(late);
    // A file cannot be renamed over a folder, and the entry inside also keeps that folder from
    // being removed as an empty one.
    fs::create_directory(late + "/keep");
    f.commit();
  });
  EXPECT_NE(msg.find("cannot write '" + late + "'"), std::string::npos) << msg;
  // None of the failures above, including the one at the rename, may leave a temporary file
  // behind.
  EXPECT_EQ(dir.names(), (std::vector<std::string>{"a-folder", "late"}));

  // Devices are written directly: one that takes everything, one that is full.
  if (fs::exists("/dev/null")) {
    EXPECT_NO_THROW(write_vgm_file("/dev/null", log));
  }
  if (fs::exists("/dev/full")) {
    msg = error_of([&] { write_native_log_file("/dev/full", big_log(10000)); });
    // The ending is the system's text for ENOSPC, the error /dev/full gives to writes.
    EXPECT_NE(msg.find("cannot write '/dev/full': No space left on device"), std::string::npos) << msg;
    AudioFileOptions o;
    // "/dev/full" has no extension to choose a container by, so it is set here.
    o.container = AudioContainer::Wav;
    msg = error_of([&] {
      AudioFileWriter w("/dev/full", o);
      std::vector<int16_t> pcm(100000);
      w.write(pcm.data(), pcm.size());
      w.commit();
    });
    EXPECT_NE(msg.find("cannot write '/dev/full'"), std::string::npos) << msg;
  }
}

TEST(AtomicFile, FileSizeLimitActsLikeAFullDisk) {
  // RLIMIT_FSIZE makes write() fail with EFBIG past the limit, in a child so
  // the limit does not leak into other tests.
  TempDir dir;
  std::string vgm = dir.file("song.vgm"), wav = dir.file("song.wav");
  // The VGM target exists beforehand and must survive the failed write; the WAV target does not
  // exist and must not appear.
  write_file_atomic(vgm, std::vector<uint8_t>{'k', 'e', 'e', 'p'});
  int rc = in_child([&] {
    // SIGXFSZ kills the process by default, and in_child would then return -1. Ignored, it lets
    // write() return the error that is being tested.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4096, 4096};
    // A gtest failure recorded in the child would be lost with it, so each step has its own exit
    // code: 10 for the limit, 11 for the VGM file, 12 for the WAV file.
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 10;
    std::string m = error_of([&] { write_vgm_file(vgm, big_log(5000)); });
    if (m.find("cannot write '" + vgm + "'") == std::string::npos) return 11;
    AudioFileOptions o;
    m = error_of([&] {
      AudioFileWriter w(wav, o);
      // At 16 bits these samples alone take 96000 bytes, far past the 4096 allowed.
      std::vector<int16_t> pcm(48000);
      w.write(pcm.data(), pcm.size());
      w.commit();
    });
    if (m.find("cannot write '" + wav + "'") == std::string::npos) return 12;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(slurp(vgm), "keep");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"song.vgm"});
}

TEST(AtomicFile, FullTmpfs) {
  // A 64 KiB tmpfs in a private mount namespace; skipped where mounting is
  // not allowed.
  TempDir dir;
  std::string mnt = dir.path.string();
  int rc = in_child([&] {
    // A new mount namespace needs privileges; where they are lacking, a new user namespace may
    // grant them. Exit code 77 tells the parent to skip.
    if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return 77;
    // Without this, a mount made under a shared root could propagate back to the parent's
    // namespace.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    // The tmpfs covers the test folder in the child's namespace only. The parent still sees the
    // empty folder underneath, so the contents have to be checked before the child exits.
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0) return 77;
    std::string vgm = mnt + "/song.vgm", flac = mnt + "/song.flac";
    write_file_atomic(vgm, std::vector<uint8_t>{'k', 'e', 'e', 'p'});
    std::string m = error_of([&] { write_vgm_file(vgm, big_log(20000)); });
    if (m.find("cannot write '" + vgm + "': No space left on device") == std::string::npos) return 11;
    m = error_of([&] {
      AudioFileWriter w(flac, AudioFileOptions{});
      std::vector<int16_t> pcm(200000);
      // The step wraps around the 16-bit range about every eight samples. The raw samples take
      // 400000 bytes, so even a good deal of compression leaves more than 64 KiB.
      for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(i * 7919);  // hard to compress
      w.write(pcm.data(), pcm.size());
      w.commit();
    });
    if (m.find("cannot write '" + flac + "'") == std::string::npos) return 12;
    if (slurp(vgm) != "keep") return 13;
    size_t entries = 0;
    for (auto& e : fs::directory_iterator(mnt)) (void)e, ++entries;
    if (entries != 1) return 14;
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(rc, 0);
}

TEST(AtomicFile, SameFileHelperSeesThroughLinks) {
  TempDir dir;
  std::string a = dir.file("a.rad"), b = dir.file("b.rad");
  write_file_atomic(a, std::vector<uint8_t>{'x'});
  // Both files have the same contents, so a comparison by contents would wrongly call them the
  // same.
  write_file_atomic(b, std::vector<uint8_t>{'x'});
  fs::create_hard_link(a, dir.file("hard"));
  fs::create_symlink(a, dir.file("soft"));
  EXPECT_TRUE(same_file(a, dir.file("hard")));
  EXPECT_TRUE(same_file(a, dir.file("soft")));
  EXPECT_TRUE(same_file(a, dir.path.string() + "/./a.rad"));
  EXPECT_FALSE(same_file(a, b));
  EXPECT_FALSE(same_file(a, dir.file("absent")));
  std::string msg = error_of([&] { check_not_input(a, dir.file("soft")); });
  EXPECT_NE(msg.find("refusing to overwrite the input file"), std::string::npos) << msg;
  // An output that does not exist yet cannot be the input, and must pass without an error.
  EXPECT_NO_THROW(check_not_input(a, dir.file("new.wav")));
}

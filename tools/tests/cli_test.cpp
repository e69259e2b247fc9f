// velda-render as command-line users meet it: exit codes and messages for
// options that do not apply, output folders and existing files, pipes, the
// length and loop of a file against velda-info's, the fade, the gain, tags,
// and the formats people share.
#include <FLAC/stream_decoder.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sndfile.h>
#include <sys/stat.h>
#include <utime.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "host/render_plan.h"
#include "host/song.h"
#include "output/chiplog.h"
#include "tools/tests/helpers.h"

namespace velda::tools::test {
namespace {

using nlohmann::json;

// These two are quoted for the shell already, while demo() and tiny() return bare paths, which a
// caller must quote when it puts them into a command.
std::string render() { return quote(render_program()); }
std::string info() { return quote(info_program()); }
std::string demo() { return examples_dir() + "/demo.vdm"; }
std::string tiny() { return examples_dir() + "/tiny.vdm"; }

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Puts the low byte first: 44h ACh 00h 00h gives 44100. The caller makes sure that four bytes
// exist at `at`.
uint32_t le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// A WAV file's chunks, by id (the first of each).
std::map<std::string, Bytes> wav_chunks(const Bytes& w) {
  std::map<std::string, Bytes> chunks;
  // Chunks begin after the 12 bytes of RIFF, size and WAVE.
  for (size_t at = 12; at + 8 <= w.size();) {
    std::string id(w.begin() + long(at), w.begin() + long(at) + 4);
    uint32_t n = le32(w, at + 4);
    // A WAV written to a pipe has a size field that means "to the end" and goes far beyond the
    // data, so the end is held to the bytes at hand.
    size_t end = std::min(w.size(), at + 8 + size_t(n));
    chunks.emplace(id, Bytes(w.begin() + long(at) + 8, w.begin() + long(end)));
    // Stops here, as such an open size cannot be stepped over. Chunks that stand after the samples
    // are therefore not seen.
    if (id == "data") break;
    // Chunks are padded to an even length: one of 5 bytes moves on by 8 + 5 + 1 = 14.
    at = at + 8 + size_t(n) + (n & 1);
  }
  return chunks;
}

// A FLAC file's Vorbis comments, NAME=value.
std::map<std::string, std::string> flac_comments(const Bytes& f) {
  std::map<std::string, std::string> c;
  if (f.size() < 4 || text_of(Bytes(f.begin(), f.begin() + 4)) != "fLaC") return c;
  for (size_t at = 4; at + 4 <= f.size();) {
    // A metadata block's header is one byte with the last-block mark in bit 7 and the type below
    // it, then a 24-bit length with the high byte first. The lengths inside the comment block are
    // little-endian instead, hence le32 there.
    bool last = f[at] & 0x80;
    int type = f[at] & 0x7F;
    size_t n = size_t(f[at + 1]) << 16 | size_t(f[at + 2]) << 8 | f[at + 3];
    if (type == 4) {
      size_t p = at + 4;
      // Steps over the vendor string, its length field and its text, to the number of comments.
      p += 4 + le32(f, p);
      uint32_t count = le32(f, p);
      p += 4;
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t len = le32(f, p);
        std::string entry(f.begin() + long(p) + 4, f.begin() + long(p) + 4 + len);
        // Splits at the first equals sign, so a value may contain more of them. A name that occurs
        // twice keeps its last value.
        size_t eq = entry.find('=');
        c[entry.substr(0, eq)] = entry.substr(eq + 1);
        p += 4 + len;
      }
    }
    if (last) break;
    at += 4 + n;
  }
  return c;
}

// Returns the left channel as 16-bit steps, where 0.5 becomes 16384. Stereo files need a check of
// their own for the right channel.
std::vector<int> pcm(const std::string& path) {
  std::vector<int> v;
  for (float f : read_audio(path).left) v.push_back(int(std::lround(f * 32768.0f)));
  return v;
}

// --- Usage errors and refusals ---------------------------------------------------

struct Refusal {
  std::string name;
  std::string args;    // {DIR} is the scratch folder
  int status;
  std::string says;
};

TEST(Cli, RefusalsSayWhyAndEndWithTheirStatus) {
  Scratch dir;
  dir.write("song.vdm", read_bytes(tiny()));
  // A chip log without a loop point, as the cases that ask for loops or a fade on it need.
  std::string log = "0 20 01\n100 b0 20\nend 200\n";
  dir.write("song.log", Bytes(log.begin(), log.end()));
  // Its contents are compared at the end, to show that the refused render did not touch it.
  dir.write("exists.wav", {'k', 'e', 'e', 'p'});
  dir.write("notes.txt", {'x'});
  // A register log given as input: it counts ticks, not samples.
  Result regs = run(render() + " " + quote(tiny()) + " --format regs --ticks 50");
  ASSERT_EQ(regs.status, 0);
  dir.write("song.regs", Bytes(regs.out.begin(), regs.out.end()));
  // Status 2 goes with a command line that makes no sense, status 1 with one that is well formed
  // but fails on what is on the disk: the existing file, the file used as a folder and the
  // register log.
  const Refusal cases[] = {
      {"seconds not a number", "--seconds abc", 2, "--seconds wants a positive number of seconds up to 86400, got 'abc'"},
      {"seconds negative", "--seconds -1", 2, "got '-1'"},
      {"seconds zero", "--seconds 0", 2, "got '0'"},
      {"seconds infinite", "--seconds inf", 2, "got 'inf'"},
      {"seconds nan", "--seconds nan", 2, "got 'nan'"},
      {"ticks zero", "--ticks 0", 2, "--ticks wants a whole number of ticks"},
      {"ticks and seconds", "--ticks 5 --seconds 2", 2, "not both"},
      {"loops with seconds", "--loops 2 --seconds 2", 2, "--loops does not apply with --seconds"},
      {"loops out of range", "--loops 0", 2, "--loops wants a whole number from 1 to 1000, got '0'"},
      {"volume out of range", "--volume 65", 2, "--volume wants a whole number from 0 to 64"},
      {"fade not a number", "--fade x", 2, "--fade wants a number of seconds"},
      {"gain too high", "--gain 90", 2, "--gain wants decibels from -60 to 30"},
      {"quality out of range", "-o {DIR}/x.ogg --quality 2", 2, "--quality wants a number from 0 to 1"},
      {"rate", "--rate fast", 2, "--rate wants a rate in Hz"},
      {"unknown option", "--bogus", 2, "--bogus"},
      {"unknown format", "--format xyz", 2, "formats: wav, flac, ogg, opus, mp3, vgm, dro, log, regs"},
      {"unknown extension", "-o {DIR}/x.xyz", 2, "formats: wav, flac"},
      {"audio without -o", "--format wav", 2, "needs -o FILE"},
      {"fade for vgm", "--fade 2 -o {DIR}/x.vgm", 2, "--fade applies to audio formats only, not vgm"},
      {"gain for regs", "--gain 3 --format regs", 2, "--gain applies to audio formats only"},
      {"quality for wav", "--quality 0.3 -o {DIR}/x.wav", 2, "--quality applies to ogg, opus and mp3 only"},
      {"float for flac", "--float -o {DIR}/x.flac", 2, "float samples are for WAV only"},
      {"live resampler for dro", "--live-resampler -o {DIR}/x.dro", 2, "--live-resampler applies to audio formats only"},
      {"live resampler unresampled", "--live-resampler --rate native -o {DIR}/x.wav", 2, "nothing is resampled"},
      {"opus at 44100", "--rate 44100 -o {DIR}/x.opus", 2, "Opus takes 48000 Hz only"},
      {"mp3 at 96000", "--rate 96000 -o {DIR}/x.MP3", 2, "MP3 takes 8000, 11025"},
      {"volume for a chip log", "{DIR}/song.log --volume 10 -o {DIR}/x.wav", 2, "--volume applies to modules only"},
      {"loops for a log without loop", "{DIR}/song.log --loops 2 -o {DIR}/x.wav", 2, "has none"},
      {"fade for a log without loop", "{DIR}/song.log --fade 2 -o {DIR}/x.wav", 2, "--fade needs a loop point"},
      {"ticks for a chip log", "{DIR}/song.log --ticks 5 -o {DIR}/x.wav", 2, "give --seconds for a chip log"},
      {"existing file", "-o {DIR}/exists.wav", 1, "'{DIR}/exists.wav' exists; give --force (-f) to replace it"},
      {"a file as folder", "-o {DIR}/notes.txt/x.wav", 1, "'{DIR}/notes.txt' is not a folder"},
      {"register log as input", "{DIR}/song.regs -o {DIR}/x.wav", 1, "a register log (--format regs) counts player ticks"},
  };
  // A refusal must leave nothing behind, not even an empty output or a temporary file, so the
  // folder's listing is compared after each case.
  std::vector<std::string> before = dir.list();
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    std::string args = c.args;
    // Replaces the marks one after another until find() fails; 5 is the length of "{DIR}".
    for (size_t at; (at = args.find("{DIR}")) != std::string::npos;) args.replace(at, 5, dir.dir());
    std::string says = c.says;
    for (size_t at; (at = says.find("{DIR}")) != std::string::npos;) says.replace(at, 5, dir.dir());
    // A case that names song.log or song.regs brings its own input. The others are about options,
    // so the module is put in front of them.
    if (args.find("{DIR}/song.") == std::string::npos && args.find(dir.dir() + "/song.") == std::string::npos)
      args = quote(dir.path("song.vdm")) + " " + args;
    Result r = run(render() + " " + args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    // Limits and rates in messages must be written out in full: 86400, not 8.64e+04.
    EXPECT_EQ(r.err.find("e+"), std::string::npos) << "a number in exponent form: " << r.err;
    EXPECT_EQ(dir.list(), before);
  }
  EXPECT_EQ(text_of(read_bytes(dir.path("exists.wav"))), "keep");
  // --help lists the refusals and the exit codes.
  Result help = run(render() + " --help");
  EXPECT_EQ(help.status, 0);
  for (const char* s : {"Exit status: 0 all rendered, 1 a render failed, 2 a bad command line", "--force",
                        "--fade", "--gain", "--quality", "Refused (status 2)"})
    EXPECT_NE(help.out.find(s), std::string::npos) << s;
}

TEST(Cli, FoldersOverwritesAndStaleTemporaries) {
  Scratch dir;
  // The folder does not exist yet; the trailing slash says that a folder is meant, and the first
  // run has to create it.
  std::string out = dir.path("out") + "/";
  std::string batch = render() + " " + quote(tiny()) + " " + quote(examples_dir() + "/slow.vdm") +
                      " --seconds 0.5 --format WAV -j 2 -o " + quote(out);
  Result made = run(batch);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(exists(out + "tiny.wav"));
  EXPECT_TRUE(exists(out + "slow.wav"));
  // A second run refuses, names the file and leaves it; --force replaces.
  Bytes first = read_bytes(out + "tiny.wav");
  Result again = run(batch);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("exists; give --force"), std::string::npos) << again.err;
  // What a killed render left: ours and older than a minute go, the rest stay.
  dir.write("out/.tiny.wav.velda-tmp-Ab12Cd", {1});
  // Named like the stale one but just written, so it could belong to a render that is still
  // running and must stay.
  dir.write("out/.tiny.wav.velda-tmp-fresh1", {1});
  dir.write("out/.notes.tmp", {1});
  // Sets access and modification time two minutes back, past the limit of one minute. The foreign
  // .notes.tmp is aged as well, so only its name can save it.
  struct utimbuf old = {time(nullptr) - 120, time(nullptr) - 120};
  utime((out + ".tiny.wav.velda-tmp-Ab12Cd").c_str(), &old);
  utime((out + ".notes.tmp").c_str(), &old);
  Result forced = run(batch + " --force");
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(read_bytes(out + "tiny.wav"), first);
  EXPECT_FALSE(exists(out + ".tiny.wav.velda-tmp-Ab12Cd"));
  EXPECT_TRUE(exists(out + ".tiny.wav.velda-tmp-fresh1"));
  EXPECT_TRUE(exists(out + ".notes.tmp"));
  // Upper-case extension, upper-case --format.
  Result upper = run(render() + " " + quote(tiny()) + " --seconds 0.5 -o " + quote(dir.path("X.FLAC")));
  ASSERT_EQ(upper.status, 0) << upper.err;
  // The mask leaves the container type without the sample format, which shows that .FLAC in
  // capitals chose FLAC.
  EXPECT_EQ(read_audio(dir.path("X.FLAC")).format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);
}

// One input renders with its stages on threads of their own; a batch on
// several workers renders each input on one. The files are the same.
TEST(Cli, ConcurrentStagesWriteTheSameFileAsABatch) {
  Scratch dir;
  std::string vgm = dir.path("demo.vgm");
  // Turns three seconds of the demo into a chip log, so that the comparison covers log input as
  // well as modules.
  ASSERT_EQ(run(render() + " " + quote(demo()) + " --seconds 3 -o " + quote(vgm)).status, 0);
  struct Case {
    std::string input, options, ext;
  } cases[] = {
      {demo(), "--seconds 4 --fade 1", "flac"},
      {demo(), "--ticks 400 --keys 2:right,150:esc", "wav"},  // ends early, at the Esc
      {vgm, "", "flac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input + " " + c.options);
    std::string one = dir.path("one." + c.ext), out = dir.path("batch") + "/";
    Result alone = run(render() + " " + quote(c.input) + " " + c.options + " -f -o " + quote(one));
    ASSERT_EQ(alone.status, 0) << alone.err;
    // The second input makes this a batch, in which -j 2 gives each input one worker. -f is needed
    // because tiny's output comes up again in later cases, and demo.vdm and demo.vgm both end up
    // as demo.flac.
    Result batch = run(render() + " " + quote(c.input) + " " + quote(tiny()) + " " + c.options + " --format " + c.ext +
                       " -j 2 -f -o " + quote(out));
    ASSERT_EQ(batch.status, 0) << batch.err;
    // Rebuilds the name the batch gives its output: the input's name without folder and extension,
    // plus the format's own, so demo.vgm becomes demo.flac.
    std::string name = c.input.substr(c.input.find_last_of('/') + 1);
    name = name.substr(0, name.find_last_of('.')) + "." + c.ext;
    EXPECT_EQ(read_bytes(one), read_bytes(out + name));
  }
  // A write that fails past the start, on the encoder's thread, fails the
  // render with the system's reason and leaves no file.
  std::string big = dir.path("big.flac");
  // Going over the file size limit normally kills a process with SIGXFSZ. With the signal ignored,
  // which child processes inherit, the write fails with an error instead, and the program can
  // report it and clean up.
  Result limited = run("sh -c " + quote("trap '' XFSZ; ulimit -f 100; " + render() + " " + quote(demo()) +
                                        " --seconds 20 -o " + quote(big)));
  EXPECT_EQ(limited.status, 1);
  EXPECT_NE(limited.err.find("File too large"), std::string::npos) << limited.err;
  EXPECT_FALSE(exists(big));
}

// --- Pipes ---------------------------------------------------------------------------

TEST(Cli, StandardOutputAndInput) {
  Scratch dir;
  std::string base = render() + " " + quote(tiny()) + " --seconds 1 --channels 1";
  ASSERT_EQ(run(base + " -o " + quote(dir.path("file.wav"))).status, 0);
  std::vector<int> want = pcm(dir.path("file.wav"));
  // Through a pipe: the sizes say "to the end"; the samples are the file's.
  Result piped = run("sh -c " + quote(base + " --format wav -o - | cat"));
  // The shell returns the status of cat, the last command of the pipe, so a failed render shows up
  // here through its messages.
  ASSERT_EQ(piped.err, "");
  Bytes p(piped.out.begin(), piped.out.end());
  ASSERT_GT(p.size(), 44u);
  // The RIFF size stands before the samples, and a pipe cannot be rewound to fill it in, so it
  // holds the largest value.
  EXPECT_EQ(le32(p, 4), 0xFFFFFFFFu);
  auto chunks = wav_chunks(p);
  ASSERT_TRUE(chunks.count("data"));
  // One channel of 16-bit samples: two bytes each.
  EXPECT_EQ(chunks["data"].size(), want.size() * 2);
  // Redirected to a file, standard output is seekable: the sizes are patched.
  Result seek = run(base + " --format wav -o -", 120, dir.path("seek.wav"));
  ASSERT_EQ(seek.status, 0) << seek.err;
  Bytes s = read_bytes(dir.path("seek.wav"));
  // The RIFF size leaves out the 8 bytes of the id and of the size field itself.
  EXPECT_EQ(le32(s, 4), s.size() - 8);
  EXPECT_EQ(pcm(dir.path("seek.wav")), want);
  // FLAC through a pipe decodes to the same samples.
  Result flac = run("sh -c " + quote(base + " --format flac -o - | cat"), 120, dir.path("piped.flac"));
  ASSERT_EQ(flac.err, "");
  EXPECT_EQ(pcm(dir.path("piped.flac")), want);
  // - as input reads standard input.
  Result in = run("sh -c " + quote("cat " + quote(tiny()) + " | " + render() + " - --seconds 1 --channels 1 -o " +
                                   quote(dir.path("stdin.wav"))));
  ASSERT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(pcm(dir.path("stdin.wav")), want);
  // With no -o the register log goes to standard output, unless that is a terminal.
  Result regs = run(render() + " " + quote(tiny()) + " --ticks 3");
  EXPECT_EQ(regs.status, 0);
  // rfind from position 0 can match only at the very start, so this asks whether the log begins
  // with "0 ".
  EXPECT_EQ(regs.out.rfind("0 ", 0), 0u);
  // script runs the command on a pseudo-terminal, the one way here to make standard output a
  // terminal. Where it is not installed, this part is left out.
  if (std::system("command -v script >/dev/null 2>&1") == 0) {
    Result tty = run("script -qec " + quote(render() + " " + quote(tiny()) + " --ticks 3") + " /dev/null");
    EXPECT_NE(tty.out.find("standard output is a terminal: give -o FILE"), std::string::npos) << tty.out;
    // The refusal must come before any output: no line of the log may reach the terminal.
    EXPECT_EQ(tty.out.find("0 20 00"), std::string::npos);
  }
}

// A FLAC file as libFLAC's decoder reads it, every check on: the frames'
// CRCs, the MD5 signature of the samples, the frame sizes in the header.
struct FlacRead {
  unsigned channels = 0;
  std::vector<int> left, right;
  std::vector<uint64_t> frame_sizes;
  unsigned min_frame = 0, max_frame = 0;
  bool signed_md5 = false;  // the header has a signature
  int errors = 0;
  bool md5_ok = false;      // the samples agree with it
};

FlacRead read_flac(const std::string& path) {
  FlacRead r;
  FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
  // Must be set before the decoder is initialised; it is off by default.
  FLAC__stream_decoder_set_md5_checking(d, true);
  // libFLAC takes plain function pointers, so the hooks are static and reach the result through
  // `user`, which is the address of r given at initialisation.
  struct Hooks {
    static FLAC__StreamDecoderWriteStatus write(const FLAC__StreamDecoder* d, const FLAC__Frame* frame,
                                                const FLAC__int32* const buffer[], void* user) {
      auto* r = static_cast<FlacRead*>(user);
      for (unsigned i = 0; i < frame->header.blocksize; ++i) {
        r->left.push_back(buffer[0][i]);
        // A mono frame has no second buffer, so its one channel is given as both.
        r->right.push_back(frame->header.channels > 1 ? buffer[1][i] : buffer[0][i]);
      }
      FLAC__uint64 at = 0;
      FLAC__stream_decoder_get_decode_position(d, &at);
      r->frame_sizes.push_back(at);  // where each frame ends
      return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    static void metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* user) {
      auto* r = static_cast<FlacRead*>(user);
      if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
      r->channels = m->data.stream_info.channels;
      r->min_frame = m->data.stream_info.min_framesize;
      r->max_frame = m->data.stream_info.max_framesize;
      // The format uses a signature of zeros for "not computed", so one byte other than 0 shows
      // that a signature was stored.
      for (FLAC__byte b : m->data.stream_info.md5sum) r->signed_md5 |= b != 0;
    }
    static void error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* user) {
      ++static_cast<FlacRead*>(user)->errors;
    }
  };
  if (FLAC__stream_decoder_init_file(d, path.c_str(), Hooks::write, Hooks::metadata, Hooks::error, &r) !=
      FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    // Counted as an error so that a file that cannot be opened fails the caller's check instead of
    // looking like an empty one.
    ++r.errors;
  } else {
    uint64_t start = 0;
    FLAC__stream_decoder_process_until_end_of_metadata(d);
    // Once the metadata is read, the position is where the first frame starts, which the first
    // frame's size is measured from.
    FLAC__stream_decoder_get_decode_position(d, &start);
    if (!FLAC__stream_decoder_process_until_end_of_stream(d)) ++r.errors;
    // Turns end positions into sizes. It runs backwards so that the end before is still a position
    // when it is subtracted: with start 100 and ends 150 and 230, the last becomes 80 and then the
    // first 50.
    for (size_t i = r.frame_sizes.size(); i-- > 0;) r.frame_sizes[i] -= i ? r.frame_sizes[i - 1] : start;
    // finish() compares the MD5 of the decoded samples and returns false when they differ. It also
    // returns true when the header has no signature, so md5_ok means something only together with
    // signed_md5.
    r.md5_ok = FLAC__stream_decoder_finish(d);
  }
  FLAC__stream_decoder_delete(d);
  return r;
}

// Stereo FLAC carries its one signal on both channels: it decodes with every
// check passing to the WAV file's samples, at rates whose frames name the
// rate in their headers or not, down to a file of one short frame.
TEST(Cli, StereoFlacDecodesToTheWavWithEveryCheck) {
  Scratch dir;
  // The last length is about five samples at 48000 Hz, which gives a single frame that is far
  // shorter than the usual block.
  for (std::string args : {"--rate 44100 --seconds 3", "--rate native --seconds 1", "--seconds 0.0001"}) {
    SCOPED_TRACE(args);
    std::string base = render() + " " + quote(demo()) + " " + args + " -f -o ";
    ASSERT_EQ(run(base + quote(dir.path("s.wav"))).status, 0);
    ASSERT_EQ(run(base + quote(dir.path("s.flac"))).status, 0);
    std::vector<int> want = pcm(dir.path("s.wav"));
    ASSERT_FALSE(want.empty());
    FlacRead f = read_flac(dir.path("s.flac"));
    EXPECT_EQ(f.errors, 0);
    EXPECT_EQ(f.channels, 2u);
    EXPECT_TRUE(f.signed_md5);
    EXPECT_TRUE(f.md5_ok);
    EXPECT_EQ(f.left, want);
    EXPECT_EQ(f.right, want);
    ASSERT_FALSE(f.frame_sizes.empty());
    // The header's smallest and largest frame sizes are compared with those measured from the
    // decoder's positions, which covers the last, shorter frame too.
    EXPECT_EQ(*std::min_element(f.frame_sizes.begin(), f.frame_sizes.end()), f.min_frame);
    EXPECT_EQ(*std::max_element(f.frame_sizes.begin(), f.frame_sizes.end()), f.max_frame);
  }
}

// --- Lengths, loops, the fade, the gain, tags -----------------------------------------

TEST(Cli, LoopTagsAgreeWithVeldaInfoToTheSample) {
  Scratch dir;
  Result i = run(info() + " --json " + quote(demo()));
  ASSERT_EQ(i.status, 0) << i.err;
  // What velda-info announces is the reference here; the files that velda-render writes are
  // measured against it.
  json r = json::parse(i.out)["render"];
  ASSERT_EQ(r["rate"], 48000);
  uint64_t samples = r["samples"], loop_start = r["loop_start"], loop_length = r["loop_length"];
  // The loop runs to the very end of the file, so a player can jump back after the last sample.
  EXPECT_EQ(loop_start + loop_length, samples);
  ASSERT_EQ(run(render() + " " + quote(demo()) + " -o " + quote(dir.path("d.wav"))).status, 0);
  ASSERT_EQ(run(render() + " " + quote(demo()) + " -o " + quote(dir.path("d.flac"))).status, 0);
  EXPECT_EQ(read_audio(dir.path("d.wav")).left.size(), samples);
  EXPECT_EQ(read_audio(dir.path("d.flac")).left.size(), samples);
  // WAV: smpl with one loop, its end the file's last sample.
  auto chunks = wav_chunks(read_bytes(dir.path("d.wav")));
  ASSERT_TRUE(chunks.count("smpl"));
  const Bytes& smpl = chunks["smpl"];
  // A smpl chunk has 36 bytes of fixed fields and 24 for each loop, so 60 means one loop.
  ASSERT_EQ(smpl.size(), 60u);
  EXPECT_EQ(le32(smpl, 28), 1u);
  EXPECT_EQ(le32(smpl, 44), loop_start);
  // The end in a smpl loop is the last sample played, not the one after it, hence the 1 less than
  // the length.
  EXPECT_EQ(le32(smpl, 48), samples - 1);
  // FLAC: the loop and the tags as Vorbis comments.
  auto c = flac_comments(read_bytes(dir.path("d.flac")));
  EXPECT_EQ(c["LOOPSTART"], std::to_string(loop_start));
  EXPECT_EQ(c["LOOPLENGTH"], std::to_string(loop_length));
  EXPECT_EQ(c["TITLE"], "Night Drive - the Velda demo module");
  EXPECT_EQ(c["COMMENT"], "composed for Velda, an OPL2 module player");
  EXPECT_EQ(c["ENCODER"], std::string("Velda ") + host::velda_version());
  // WAV: the same tags in LIST/INFO.
  ASSERT_TRUE(chunks.count("LIST"));
  std::string list = text_of(chunks["LIST"]);
  for (const char* s : {"INFO", "INAM", "Night Drive - the Velda demo module", "ICMT", "ISFT", "Velda "})
    EXPECT_NE(list.find(s), std::string::npos) << s;
  // Two loops: the file's last loop, at its rate.
  ASSERT_EQ(run(render() + " " + quote(demo()) + " --loops 2 --rate 44100 -o " + quote(dir.path("two.flac"))).status, 0);
  auto two = flac_comments(read_bytes(dir.path("two.flac")));
  size_t frames = read_audio(dir.path("two.flac")).left.size();
  // With two loops rendered, the tags must mark the second pass, which ends with the file.
  EXPECT_EQ(std::stoull(two["LOOPSTART"]) + std::stoull(two["LOOPLENGTH"]), frames);
  // The loop length scales with the rate; start and end are rounded to whole samples separately,
  // which the tolerance of 2 allows for.
  EXPECT_NEAR(double(std::stoull(two["LOOPLENGTH"])), double(loop_length) * 44100 / 48000, 2);
  // A module without a description takes the file's name as title.
  ASSERT_EQ(run(render() + " " + quote(tiny()) + " -o " + quote(dir.path("t.flac"))).status, 0);
  EXPECT_EQ(flac_comments(read_bytes(dir.path("t.flac")))["TITLE"], "tiny");
}

TEST(Cli, FadeAndGain) {
  Scratch dir;
  // At the native rate nothing is resampled, so the file's samples can be compared one by one with
  // the plan's positions.
  std::string base = render() + " " + quote(tiny()) + " --rate native --channels 1";
  Bytes image = read_bytes(tiny());
  host::SongLength song = host::find_song_length(image);
  host::RenderPlan plan = host::plan_module(song, {}, host::kNativeRate);
  ASSERT_EQ(run(base + " -o " + quote(dir.path("loop.wav"))).status, 0);
  ASSERT_EQ(run(base + " --fade 2 -v -o " + quote(dir.path("fade.wav"))).status, 0);
  // The reference plays on past the loop without a fade. It has to be longer than the faded file,
  // which is checked below, because the comparison reads it at each of that file's positions.
  ASSERT_EQ(run(base + " --seconds 12 -o " + quote(dir.path("long.wav"))).status, 0);
  std::vector<int> loop = pcm(dir.path("loop.wav")), fade = pcm(dir.path("fade.wav")), plain = pcm(dir.path("long.wav"));
  uint64_t fade_length = host::seconds_to_rate(2, host::kNativeRate);
  ASSERT_EQ(loop.size(), plan.total);
  ASSERT_EQ(fade.size(), plan.total + fade_length);
  ASSERT_GT(plain.size(), fade.size());
  // Up to the loop's end the three agree; then the song plays on, its gain
  // falling linearly from 1 to 0.
  host::Fade f(plan.total, fade_length);
  // Counts the samples that are off and reports the first few, so that a wrong fade does not print
  // thousands of failures.
  size_t off = 0;
  for (size_t i = 0; i < fade.size(); ++i) {
    int want = int(std::lround(plain[i] * f.gain(i)));
    // The faded samples may differ by one step from rounding, while the part before the loop's end
    // must match the plain loop exactly.
    if (std::abs(fade[i] - want) > 1 && off++ < 5) ADD_FAILURE() << "sample " << i << ": " << fade[i] << " vs " << want;
    if (i < loop.size() && loop[i] != plain[i] && off++ < 5) ADD_FAILURE() << "sample " << i << " of the loop";
  }
  // Makes sure that there is sound where the fade lies; a fade over silence would pass whatever
  // the gain did.
  EXPECT_GT(*std::max_element(plain.begin() + long(plan.total), plain.begin() + long(fade.size())), 1000);
  // A faded file carries no loop.
  EXPECT_FALSE(wav_chunks(read_bytes(dir.path("fade.wav"))).count("smpl"));
  EXPECT_TRUE(wav_chunks(read_bytes(dir.path("loop.wav"))).count("smpl"));

  // --gain scales; past full scale the samples clip and are counted.
  ASSERT_EQ(run(base + " --seconds 2 -o " + quote(dir.path("g0.wav"))).status, 0);
  // 6.0206 dB is 20 * log10(2), so each sample should double.
  Result up = run(base + " --seconds 2 --gain 6.0206 -v -o " + quote(dir.path("g6.wav")));
  ASSERT_EQ(up.status, 0) << up.err;
  std::vector<int> g0 = pcm(dir.path("g0.wav")), g6 = pcm(dir.path("g6.wav"));
  ASSERT_EQ(g0.size(), g6.size());
  for (size_t i = 0; i < g0.size(); ++i) {
    // Below 16000 the doubled value stays under 32767 and cannot clip, so it must come out as
    // twice the input, give or take one for rounding.
    if (std::abs(g0[i]) < 16000) {
      ASSERT_NEAR(g6[i], 2 * g0[i], 1) << "sample " << i;
    }
  }
  EXPECT_NE(up.err.find(", 0 clipped"), std::string::npos) << up.err;
  Result loud = run(base + " --seconds 2 --gain 30 -o " + quote(dir.path("g30.wav")));
  ASSERT_EQ(loud.status, 0) << loud.err;
  EXPECT_NE(loud.err.find("samples clipped; a lower --gain avoids it"), std::string::npos) << loud.err;
  std::vector<int> g30 = pcm(dir.path("g30.wav"));
  EXPECT_EQ(*std::max_element(g30.begin(), g30.end()), 32767);
}

// The output stage's count of clipped samples and its peak are those of the
// frames it gives, whatever the block sizes and where the fade begins: full
// scale and beyond at either end, just inside, at the gain and in the fade.
TEST(OutputStage, ClippedAndPeakAreThoseOfItsFrames) {
  host::RenderPlan plan;
  plan.rate = host::kNativeRate;
  // The fade runs from frame 700 to 1000, and the total of 1003 leaves three frames behind it that
  // must be silent.
  plan.body = 700;
  plan.fade_length = 300;
  plan.total = plan.chip_samples = 1003;  // three past the fade's end
  const int16_t edges[] = {32767, -32768, 16384, -16384, 16383, -16385, 0, 1, -1, 20000, -20000, 12000};
  std::vector<int16_t> chip;
  // 7 and 12 have no common factor, so each run of 12 samples visits all the edge values in a
  // mixed order. The exclusive or flips the lowest bit in every second run, which adds neighbours
  // such as 16385 and 32766.
  for (size_t i = 0; i < 1100; ++i) chip.push_back(int16_t(edges[(i * 7) % 12] ^ int16_t(i / 12 % 2)));
  host::OutputStage stage(plan, 20 * std::log10(2.0));  // twice as loud: 16384 is full scale
  std::vector<float> out;
  // The block length goes 1, 4, 13 and round again, so blocks begin at changing places relative to
  // the fade. `at` moves on by the old length before the new one is computed, and the last block
  // is cut to what is left.
  for (size_t at = 0, n = 1; at < chip.size(); at += n, n = n * 3 % 13 + 1)
    stage.push(chip.data() + at, std::min(n, chip.size() - at), out);
  stage.finish(out);
  // 1100 samples went in, yet the stage gives exactly the plan's total.
  ASSERT_EQ(out.size(), plan.total);
  uint64_t clipped = 0;
  double peak = 0;
  for (float f : out) {
    // The 16-bit range is uneven: 1.0 would need 32768 and clips, while -1.0 is -32768 and fits.
    // At twice the level, 16384 therefore counts and -16384 does not.
    clipped += f >= 1.0f || f < -1.0f;
    peak = std::max(peak, double(std::fabs(f)));
  }
  EXPECT_GT(clipped, 100u);
  EXPECT_EQ(stage.clipped(), clipped);
  EXPECT_EQ(stage.peak(), peak);
  // A peak near 2 shows that it is taken before the samples are clipped.
  EXPECT_GT(stage.peak(), 1.99);
  EXPECT_EQ(out[1002], 0.0f);  // past the fade
}

TEST(Cli, SharedFormatsCarryTagsAndLength) {
  Scratch dir;
  Result i = run(info() + " --json " + quote(tiny()));
  ASSERT_EQ(i.status, 0);
  uint64_t samples = json::parse(i.out)["render"]["samples"];
  struct Case {
    std::string file, args;
    int major, channels;
    bool loop_tags;
  } cases[] = {
      {"t.ogg", "", SF_FORMAT_OGG, 2, true},
      {"t.opus", "--channels 1 --quality 0.2", SF_FORMAT_OGG, 1, true},
      {"t.mp3", "--quality 1", SF_FORMAT_MPEG, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Result r = run(render() + " " + quote(tiny()) + " " + c.args + " -o " + quote(dir.path(c.file)));
    ASSERT_EQ(r.status, 0) << r.err;
    Audio a = read_audio(dir.path(c.file));
    EXPECT_EQ(a.format & SF_FORMAT_TYPEMASK, c.major);
    EXPECT_EQ(a.channels, c.channels);
    EXPECT_EQ(a.rate, 48000);
    // Lossy codecs work in whole blocks and add a delay, so an exact count shows that the start
    // and the end are trimmed properly.
    EXPECT_EQ(a.left.size(), samples);
    double peak = 0;
    for (float v : a.left) peak = std::max(peak, double(std::fabs(v)));
    // Rules out a file that has the right length but is silent.
    EXPECT_GT(peak, 0.05);
    std::string bytes = text_of(read_bytes(dir.path(c.file)));
    EXPECT_EQ(bytes.find("LOOPSTART=") != std::string::npos, c.loop_tags);
    // MP3 keeps its title in an ID3 frame named TIT2; the Ogg formats have it as a plain
    // NAME=value comment.
    EXPECT_NE(bytes.find(c.major == SF_FORMAT_MPEG ? "TIT2" : "TITLE=tiny"), std::string::npos);
  }
  // Float WAV: format 3 with the fmt chunk's extension size, and a fact chunk.
  ASSERT_EQ(run(render() + " " + quote(tiny()) + " --float --seconds 0.5 -o " + quote(dir.path("f.wav"))).status, 0);
  auto chunks = wav_chunks(read_bytes(dir.path("f.wav")));
  // 16 bytes of basic fields and the two of the extension size, which is 0 because no extension
  // follows.
  ASSERT_EQ(chunks["fmt "].size(), 18u);
  EXPECT_EQ(chunks["fmt "][0], 3);
  EXPECT_EQ(chunks["fmt "][16] | chunks["fmt "][17], 0);
  ASSERT_EQ(chunks["fact"].size(), 4u);
  // fact holds the number of samples per channel: 0.5 s * 48000 Hz.
  EXPECT_EQ(le32(chunks["fact"], 0), 24000u);
}

TEST(Cli, WarningsAndSummary) {
  // An instrument numbered above 31: velda-info warns of it, and so does velda-render.
  ModuleLayout m;
  m.instruments = {sine_instrument(40)};
  m.patterns = {Bytes{}};
  Scratch dir;
  std::string module = dir.write("odd.vdm", build_module(m));
  Result i = run(info() + " --json " + quote(module));
  ASSERT_EQ(i.status, 0);
  // The text is taken from velda-info and then looked for word for word in velda-render's output,
  // so the two programs cannot drift apart.
  std::string warning = json::parse(i.out)["warnings"][0];
  std::string base = render() + " " + quote(module) + " --seconds 1 -f -o " + quote(dir.path("o.wav"));
  Result r = run(base + " -v");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("velda-render: " + module + ": warning: " + warning + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(module + " -> " + dir.path("o.wav") + ": 1.000 s (48000 samples at 48000 Hz), no loop, peak "),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find(", 0 clipped\n"), std::string::npos) << r.err;
  // -q also silences the warning that the module still has.
  EXPECT_EQ(run(base + " -q").err, "");
}

// --- velda-info ------------------------------------------------------------------------

TEST(Info, ChipLogsAndDescriptionLines) {
  Scratch dir;
  ASSERT_EQ(run(render() + " " + quote(demo()) + " -o " + quote(dir.path("d.vgm"))).status, 0);
  ASSERT_EQ(run(render() + " " + quote(demo()) + " -o " + quote(dir.path("d.dro"))).status, 0);
  ASSERT_EQ(run(render() + " " + quote(demo()) + " -o " + quote(dir.path("d.wav"))).status, 0);
  Result r = run(info() + " --json " + quote(dir.path("d.vgm")) + " " + quote(dir.path("d.dro")) + " " + quote(demo()));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<json> docs;
  // velda-info prints one JSON document to a line, in the order of its arguments, so splitting at
  // line ends gives them back. This relies on line breaks within strings being escaped.
  for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
    docs.push_back(json::parse(r.out.substr(at, end - at)));
  ASSERT_EQ(docs.size(), 3u);
  const json &vgm = docs[0], &dro = docs[1], &module = docs[2];
  output::ChipLog log = output::read_chip_log(read_bytes(dir.path("d.vgm")));
  EXPECT_EQ(vgm["format"], "VGM");
  EXPECT_EQ(vgm["clock_hz"], 3579545);
  EXPECT_EQ(vgm["writes"], log.writes.size());
  EXPECT_EQ(vgm["length_chip_samples"], log.total_samples);
  EXPECT_EQ(vgm["loop_start_chip_sample"], log.loop_sample);
  EXPECT_EQ(vgm["tags"]["system"], "IBM PC, OPL2 card");
  EXPECT_EQ(vgm["tags"]["title"], "Night Drive - the Velda demo module");
  // The VGM's render and the module's agree to the sample.
  EXPECT_EQ(vgm["render"]["samples"], module["render"]["samples"]);
  // Ties the two predictions to a real render, since they could agree with each other and both be
  // wrong.
  EXPECT_EQ(vgm["render"]["samples"], read_audio(dir.path("d.wav")).left.size());
  EXPECT_EQ(dro["format"], "DRO");
  EXPECT_TRUE(dro["loop_start_chip_sample"].is_null());
  // The description is its lines, a plain string in JSON.
  EXPECT_EQ(module["description"], "Night Drive - the Velda demo module\ncomposed for Velda, an OPL2 module player");
  ModuleLayout m;
  m.flags = 0x80 | 6;
  // Has a control byte, which the expected text drops, and C9h, which comes out as U+2554, its
  // character in code page 437. The CR LF pairs must turn into plain line ends.
  m.description = "first line\r\nsecond\x01 line \xC9\r\n";
  m.patterns = {Bytes{}};
  Result text = run(info() + " " + quote(dir.write("lines.vdm", build_module(m))));
  ASSERT_EQ(text.status, 0) << text.err;
  // The second line is indented to the column where the first one's text begins.
  EXPECT_NE(text.out.find("  description: first line\n               second line \u2554\n"), std::string::npos)
      << text.out;
  Result chip = run(info() + " " + quote(dir.path("d.vgm")));
  EXPECT_NE(chip.out.find("writes:      " + std::to_string(log.writes.size())), std::string::npos) << chip.out;
}

}  // namespace
}  // namespace velda::tools::test

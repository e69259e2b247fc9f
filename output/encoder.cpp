#include "output/encoder.h"

#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>
#include <lame/lame.h>
#include <nettle/md5.h>
#include <opus/opusenc.h>
#include <vorbis/vorbisenc.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "output/atomic_file.h"
#include "output/pcm16.h"

// Exported by libFLAC but left out of its public headers.
extern "C" FLAC_API FLAC__bool FLAC__stream_encoder_set_do_md5(FLAC__StreamEncoder* encoder, FLAC__bool value);

namespace velda::output {

namespace {

struct FormatName {
  const char* name;
  AudioFormat format;
};
constexpr FormatName kFormats[] = {{"wav", AudioFormat::Wav},
                                   {"flac", AudioFormat::Flac},
                                   {"ogg", AudioFormat::Vorbis},
                                   {"opus", AudioFormat::Opus},
                                   {"mp3", AudioFormat::Mp3}};

// Where the bytes go: a file written whole or not at all, or standard output.
// Small writes (a FLAC frame, an Ogg page) are gathered into larger ones.
class Target {
 public:
  explicit Target(const std::string& path) : name_(path) {
    if (path == "-") {
      fd_ = STDOUT_FILENO;
    } else {
      file_ = std::make_unique<AtomicFile>(path);
      fd_ = file_->fd();
    }
    off_t at = ::lseek(fd_, 0, SEEK_CUR);
    seekable_ = at >= 0;
    base_ = seekable_ ? uint64_t(at) : 0;
  }
  bool seekable() const { return seekable_; }
  uint64_t written() const { return written_; }

  void write(const void* data, size_t size) {
    if (pending_.size() + size > kGather) flush();
    if (size >= kGather) {
      put(data, size);
    } else {
      const uint8_t* p = static_cast<const uint8_t*>(data);
      pending_.insert(pending_.end(), p, p + size);
    }
    written_ += size;
  }
  // Rewrites bytes already written (seekable targets only).
  void patch(uint64_t offset, const void* data, size_t size) {
    flush();
    if (::pwrite(fd_, data, size, off_t(base_ + offset)) != ssize_t(size)) throw error(std::strerror(errno));
  }
  void commit() {
    flush();
    if (file_) file_->commit();
  }
  void abort() {
    pending_.clear();
    if (file_) file_->abort();
  }
  Error error(const std::string& what) const {
    return file_ ? file_->error(what) : Error("cannot write to standard output: " + what);
  }

 private:
  static constexpr size_t kGather = 64 * 1024;

  void flush() {
    if (pending_.empty()) return;
    put(pending_.data(), pending_.size());
    pending_.clear();
  }
  void put(const void* data, size_t size) {
    if (file_) {
      file_->write(data, size);
      return;
    }
    const char* p = static_cast<const char*>(data);
    for (size_t left = size; left > 0;) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw error(n < 0 ? std::strerror(errno) : "the device accepts no more data");
      p += n;
      left -= size_t(n);
    }
  }

  std::string name_;
  std::unique_ptr<AtomicFile> file_;
  int fd_ = -1;
  bool seekable_ = false;
  uint64_t base_ = 0;
  uint64_t written_ = 0;
  std::vector<uint8_t> pending_;
};

std::vector<std::pair<std::string, std::string>> comment_pairs(const EncoderOptions& o) {
  std::vector<std::pair<std::string, std::string>> c;
  if (!o.tags.title.empty()) c.push_back({"TITLE", o.tags.title});
  if (!o.tags.comment.empty()) c.push_back({"COMMENT", o.tags.comment});
  if (!o.tags.encoder.empty()) c.push_back({"ENCODER", o.tags.encoder});
  if (o.has_loop) {
    c.push_back({"LOOPSTART", std::to_string(o.loop_start)});
    c.push_back({"LOOPLENGTH", std::to_string(o.loop_length)});
  }
  return c;
}

// Interleaves mono frames onto the channels.
template <typename T>
void spread(const T* in, size_t n, int channels, std::vector<T>& out) {
  out.resize(n * size_t(channels));
  for (size_t i = 0; i < n; ++i)
    for (int c = 0; c < channels; ++c) out[i * size_t(channels) + size_t(c)] = in[i];
}

// ---------------------------------------------------------------- WAV stream

// WAV written front to back: the tags and the loop before the data, the
// sizes FFFFFFFFh until they are patched at the end (when the target can
// seek: a file always, standard output when it is one). Float samples are
// WAVE_FORMAT_IEEE_FLOAT with the fmt chunk's extension size and a fact
// chunk, the header readers expect; libsndfile writes them without the
// extension size, or as WAVE_FORMAT_EXTENSIBLE, which simple readers do
// not take for float.
class WavEncoder final : public AudioEncoder {
 public:
  WavEncoder(const std::string& path, const EncoderOptions& o) : target_(path), o_(o) {
    std::vector<uint8_t> h;
    auto put = [&](const char* four) { h.insert(h.end(), four, four + 4); };
    auto u16 = [&](uint32_t v) { h.push_back(uint8_t(v)), h.push_back(uint8_t(v >> 8)); };
    auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    const uint32_t bytes = o.float_samples ? 4 : 2;
    put("RIFF"), u32(0xFFFFFFFFu), put("WAVE");
    put("fmt "), u32(o.float_samples ? 18 : 16);
    u16(o.float_samples ? 3 : 1), u16(uint32_t(o.channels)), u32(uint32_t(o.rate));
    u32(uint32_t(o.rate) * uint32_t(o.channels) * bytes), u16(uint32_t(o.channels) * bytes), u16(bytes * 8);
    if (o.float_samples) {
      u16(0);
      put("fact");
      u32(4);
      fact_at_ = h.size();
      u32(0xFFFFFFFFu);
    }
    std::vector<uint8_t> info;
    auto field = [&](const char* id, const std::string& text) {
      if (text.empty()) return;
      info.insert(info.end(), id, id + 4);
      uint32_t n = uint32_t(text.size() + 1);
      for (int i = 0; i < 4; ++i) info.push_back(uint8_t(n >> (8 * i)));
      info.insert(info.end(), text.begin(), text.end());
      info.push_back(0);
      if (n & 1) info.push_back(0);
    };
    field("INAM", o.tags.title);
    field("ICMT", o.tags.comment);
    field("ISFT", o.tags.encoder);
    if (!info.empty()) {
      put("LIST"), u32(uint32_t(info.size() + 4)), put("INFO");
      h.insert(h.end(), info.begin(), info.end());
    }
    if (o.has_loop && o.loop_length > 0) {
      put("smpl"), u32(36 + 24);
      u32(0), u32(0), u32(uint32_t(1e9 / o.rate + 0.5)), u32(60), u32(0), u32(0), u32(0), u32(1), u32(0);
      u32(0), u32(0), u32(uint32_t(o.loop_start)), u32(uint32_t(o.loop_start + o.loop_length - 1)), u32(0), u32(0);
    }
    put("data");
    data_size_at_ = h.size();
    u32(0xFFFFFFFFu);
    header_ = h.size();
    target_.write(h.data(), h.size());
  }
  void write(const float* frames, size_t count) override {
    if (count == 0) return;
    std::vector<uint8_t> out;
    if (o_.float_samples) {
      std::vector<float> f;
      spread(frames, count, o_.channels, f);
      out.resize(f.size() * 4);
      std::memcpy(out.data(), f.data(), out.size());  // little-endian host
    } else {
      std::vector<int16_t> pcm(count);
      to_int16(frames, pcm.data(), count);
      std::vector<int16_t> s;
      spread(pcm.data(), count, o_.channels, s);
      out.resize(s.size() * 2);
      std::memcpy(out.data(), s.data(), out.size());
    }
    target_.write(out.data(), out.size());
    frames_ += count;
  }
  void finish() override {
    uint64_t data = target_.written() - header_;
    if (data & 1) {
      uint8_t pad = 0;
      target_.write(&pad, 1);
    }
    if (target_.seekable() && target_.written() - 8 <= 0xFFFFFFFFu) {
      auto le = [](uint64_t v, uint8_t* b) {
        for (int i = 0; i < 4; ++i) b[i] = uint8_t(v >> (8 * i));
      };
      uint8_t b[4];
      le(target_.written() - 8, b);
      target_.patch(4, b, 4);
      le(data, b);
      target_.patch(data_size_at_, b, 4);
      if (fact_at_) {
        le(frames_, b);
        target_.patch(fact_at_, b, 4);
      }
    }
    target_.commit();
  }

 private:
  Target target_;
  EncoderOptions o_;
  size_t header_ = 0, data_size_at_ = 0, fact_at_ = 0;
  uint64_t frames_ = 0;
};

// ---------------------------------------------------------------- FLAC

// FLAC's checks: the CRC-8 of a frame's header (polynomial 07h) and the
// CRC-16 of the whole frame (8005h).
struct FlacCrc {
  uint8_t crc8[256];
  uint16_t crc16[256];
  FlacCrc() {
    for (unsigned i = 0; i < 256; ++i) {
      unsigned c = i, d = i << 8;
      for (int b = 0; b < 8; ++b) {
        c = (c << 1) ^ ((c & 0x80) ? 0x07 : 0);
        d = (d << 1) ^ ((d & 0x8000) ? 0x8005 : 0);
      }
      crc8[i] = uint8_t(c);
      crc16[i] = uint16_t(d);
    }
  }
};
const FlacCrc& flac_crc() {
  static const FlacCrc tables;
  return tables;
}

// The subframe of a channel that is all zeros, whatever the frame's length:
// a fixed predictor of order 0 with one wasted bit, its one partition of
// residuals escaped to 0 bits a sample. 24 bits, so what follows it stays
// on a byte boundary.
constexpr uint8_t kZeroSubframe[] = {0x11, 0x81, 0xE0};

// The product of two remainders of FLAC's CRC-16 polynomial, the remainder.
unsigned crc16_multiply(unsigned a, unsigned b) {
  unsigned r = 0;
  for (int bit = 15; bit >= 0; --bit) {
    r <<= 1;
    if (r & 0x10000) r ^= 0x18005;
    if (b & (1u << bit)) r ^= a;
  }
  return r;
}

// What a CRC-16 becomes when `bytes` zero bytes follow its message.
unsigned crc16_after_zeros(unsigned crc, uint64_t bytes) {
  unsigned power = 1, x = 2;  // x^(8 bytes) by squaring
  for (uint64_t e = bytes * 8; e; e >>= 1, x = crc16_multiply(x, x))
    if (e & 1) power = crc16_multiply(power, x);
  return crc16_multiply(crc, power);
}

// A frame of one channel as libFLAC writes it, made a frame of two equal
// channels: right/side stereo, the side (the first subframe) all zeros and
// the right channel the one channel's subframe, unchanged. The same samples
// on both channels for 3 more bytes, with none of the stereo analysis.
// Appends it to `out`; false if `f` is no frame of one channel.
bool copy_to_stereo(const uint8_t* f, size_t n, std::vector<uint8_t>& out) {
  if (n < 8 || f[0] != 0xFF || (f[1] & 0xFE) != 0xF8 || (f[3] >> 4) != 0) return false;
  // The header: 4 bytes, the frame or sample number (UTF-8 coded: its first
  // byte tells its length), the block size and rate where they do not fit
  // their codes, then its CRC-8.
  int ones = 0;
  while (ones < 8 && (f[4] & (0x80 >> ones))) ++ones;
  if (ones == 1 || ones == 8) return false;
  size_t h = 4 + (ones == 0 ? 1 : size_t(ones));
  int block = f[2] >> 4, rate = f[2] & 0xF;
  h += block == 6 ? 1 : block == 7 ? 2 : 0;
  h += rate == 12 ? 1 : (rate == 13 || rate == 14) ? 2 : 0;
  if (n < h + 1 + 2) return false;
  const FlacCrc& crc = flac_crc();
  const size_t at = out.size();
  out.insert(out.end(), f, f + h);
  out[at + 3] = uint8_t(0x90 | (f[3] & 0x0F));
  unsigned c8 = 0;
  for (size_t i = at; i < at + h; ++i) c8 = crc.crc8[c8 ^ out[i]];
  out.push_back(uint8_t(c8));
  out.insert(out.end(), std::begin(kZeroSubframe), std::end(kZeroSubframe));
  const size_t lead = out.size() - at;  // what comes before the subframe we keep
  out.insert(out.end(), f + h + 1, f + n - 2);
  // The frame's CRC-16 from libFLAC's, without going over the subframe
  // again: with no initial value the CRC is linear, and zeros in front
  // change nothing. So the new CRC is the old one plus the CRC of where the
  // two frames differ (their leads, the old one behind three zeros),
  // followed by as many zeros as the subframe has bytes.
  unsigned old_crc = unsigned(f[n - 2]) << 8 | f[n - 1];
  unsigned diff = 0;
  for (size_t i = 0; i < lead; ++i) {
    uint8_t before = i < sizeof kZeroSubframe ? 0 : f[i - sizeof kZeroSubframe];
    diff = ((diff << 8) ^ crc.crc16[((diff >> 8) ^ (out[at + i] ^ before)) & 0xFF]) & 0xFFFF;
  }
  unsigned c16 = old_crc ^ crc16_after_zeros(diff, n - 2 - (h + 1));
  out.push_back(uint8_t(c16 >> 8));
  out.push_back(uint8_t(c16));
  return true;
}

// Where the stream's header (the "fLaC" mark and STREAMINFO) keeps what the
// copy changes: the frame sizes, the channel count and the MD5 signature.
constexpr size_t kMinFrameAt = 12, kMaxFrameAt = 15, kChannelsAt = 20, kMd5At = 26, kHeadSize = 42;

// The MD5 signature of the stereo copy: both channels, 16-bit
// little-endian, interleaved (what a decoder checks). A sequential hash,
// a third of the FLAC encoder's work. With `shared`, the samples wait as
// pairs in a ring of blocks, and the oldest is hashed by whichever thread
// gets to it first: another stage of the render that would otherwise wait
// (help()), or the encoder when every block is waiting, and at the end.
class StereoSignature {
 public:
  explicit StereoSignature(bool shared) : shared_(shared) {
    md5_init(&md5_);
    if (shared_)
      for (auto& b : blocks_) b.resize(kGather);
  }

  // `count` samples of the one channel, as 16-bit values.
  void add(const int32_t* pcm, size_t count) {
    if (!shared_) {
      pairs_.resize(count);
      to_pairs(pcm, count, pairs_.data());
      md5_update(&md5_, count * 4, reinterpret_cast<const uint8_t*>(pairs_.data()));  // little-endian host
      return;
    }
    for (size_t done = 0; done < count;) {
      if (filled_ == 0) make_room();
      size_t n = std::min(count - done, kGather - filled_);
      to_pairs(pcm + done, n, blocks_[fill_].data() + filled_);
      done += n;
      filled_ += n;
      if (filled_ == kGather) hand_over();
    }
  }
  // Hashes the oldest block waiting, if any; false when none was. Any
  // thread may call it, beside add().
  bool hash_oldest() {
    std::lock_guard<std::mutex> hashing(hashing_);  // md5_ and the block at take_
    size_t take, length;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ready_ == 0) return false;
      take = take_;
      length = length_[take];
    }
    md5_update(&md5_, length * 4, reinterpret_cast<const uint8_t*>(blocks_[take].data()));
    std::lock_guard<std::mutex> lock(mutex_);
    take_ = (take_ + 1) % kBlocks;
    --ready_;
    return true;
  }
  // Once no other thread calls hash_oldest().
  void digest(uint8_t out[MD5_DIGEST_SIZE]) {
    if (filled_ > 0) hand_over();
    while (hash_oldest()) {
    }
    md5_digest(&md5_, MD5_DIGEST_SIZE, out);
  }

 private:
  // Blocks of 32 KiB of pairs (170 ms of audio at 48 kHz), each hashed in
  // well under a millisecond.
  static constexpr size_t kGather = 8192, kBlocks = 8;

  static void to_pairs(const int32_t* pcm, size_t n, uint32_t* out) {
    for (size_t i = 0; i < n; ++i) out[i] = uint16_t(pcm[i]) * 0x10001u;
  }
  // Until blocks_[fill_] is free: when all are waiting, hashes the oldest.
  void make_room() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ready_ < kBlocks) return;
    }
    hash_oldest();
  }
  void hand_over() {
    std::lock_guard<std::mutex> lock(mutex_);
    length_[fill_] = filled_;
    ++ready_;
    fill_ = (fill_ + 1) % kBlocks;
    filled_ = 0;
  }

  const bool shared_;
  md5_ctx md5_;
  std::vector<uint32_t> pairs_;
  // Shared: blocks_[fill_] is being filled (filled_ pairs so far); the
  // ready_ blocks from take_ on wait to be hashed, in turn.
  std::vector<uint32_t> blocks_[kBlocks];
  size_t length_[kBlocks] = {};
  size_t fill_ = 0, filled_ = 0, take_ = 0, ready_ = 0;
  std::mutex mutex_, hashing_;
};

class FlacEncoder final : public AudioEncoder {
 public:
  FlacEncoder(const std::string& path, const EncoderOptions& o)
      : target_(path), copy_(o.channels == 2) {
    try {
      start(o);
    } catch (...) {
      release();
      throw;
    }
  }
  ~FlacEncoder() override { release(); }
  void start(const EncoderOptions& o) {
    enc_ = FLAC__stream_encoder_new();
    if (!enc_) throw target_.error("cannot start the FLAC encoder");
    // The second channel is a copy of the first: libFLAC encodes the one,
    // and each frame it gives is made stereo (copy_to_stereo). The MD5
    // signature, of the samples on both channels, is then our own.
    FLAC__stream_encoder_set_channels(enc_, copy_ ? 1 : unsigned(o.channels));
    FLAC__stream_encoder_set_bits_per_sample(enc_, 16);
    FLAC__stream_encoder_set_sample_rate(enc_, unsigned(o.rate));
    // Level 5 with linear prediction of at most order 7, not 8: libFLAC
    // then needs the autocorrelation to 8 lags, for which it has a kernel
    // of its own, not to 9 with the one for 12. On the demo that encodes
    // about 8% faster for 0.18% more bytes (0.4-0.7% on the shorter
    // examples); bench/flac_bench compares the settings.
    FLAC__stream_encoder_set_compression_level(enc_, 5);
    FLAC__stream_encoder_set_max_lpc_order(enc_, 7);
    FLAC__stream_encoder_set_streamable_subset(enc_, o.rate <= 655350);
    if (copy_) {
      // libFLAC's own signature would be of the one channel, and is
      // replaced: it is not computed.
      FLAC__stream_encoder_set_do_md5(enc_, false);
      signature_ = std::make_unique<StereoSignature>(o.concurrent);
    }
    // On a pipe the header cannot be rewritten at the end: give it the length now.
    if (o.total_frames) FLAC__stream_encoder_set_total_samples_estimate(enc_, o.total_frames);
    comments_ = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    for (const auto& [name, value] : comment_pairs(o)) {
      FLAC__StreamMetadata_VorbisComment_Entry entry;
      if (!FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, name.c_str(), value.c_str()) ||
          !FLAC__metadata_object_vorbiscomment_append_comment(comments_, entry, false))
        fail("cannot store the " + name + " tag");
    }
    FLAC__StreamMetadata* blocks[] = {comments_};
    FLAC__stream_encoder_set_metadata(enc_, blocks, 1);
    auto status = FLAC__stream_encoder_init_stream(enc_, &FlacEncoder::on_write,
                                                   target_.seekable() ? &FlacEncoder::on_seek : nullptr,
                                                   target_.seekable() ? &FlacEncoder::on_tell : nullptr,
                                                   nullptr, this);
    if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
      fail(!error_.empty() ? error_
                           : std::string("cannot start the FLAC encoder: ") + FLAC__StreamEncoderInitStatusString[status]);
  }
  void release() {
    if (enc_) FLAC__stream_encoder_delete(enc_);
    if (comments_) FLAC__metadata_object_delete(comments_);
    enc_ = nullptr;
    comments_ = nullptr;
  }
  void write(const float* frames, size_t count) override {
    if (count == 0) return;
    pcm_.resize(count);
    to_int16(frames, pcm_.data(), count);
    const FLAC__int32* channels[1] = {pcm_.data()};
    if (copy_) signature_->add(pcm_.data(), count);
    if (!FLAC__stream_encoder_process(enc_, channels, unsigned(count))) failed();
  }
  bool help() override { return copy_ && signature_->hash_oldest(); }
  void finish() override {
    if (copy_) {
      signature_->digest(md5_sum_);
      md5_known_ = true;
    }
    // libFLAC rewrites the header now (on a target that seeks), our
    // signature in it.
    if (!FLAC__stream_encoder_finish(enc_)) failed();
    if (!error_.empty()) fail(error_);
    target_.commit();
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    target_.abort();
    throw target_.error(what);
  }
  [[noreturn]] void failed() {
    fail(!error_.empty() ? error_
                         : FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(enc_)]);
  }
  // What libFLAC writes of the header, from `at` on, as the stereo copy has
  // it; `head_` keeps what libFLAC wrote.
  void copy_header(uint64_t at, std::vector<uint8_t>& bytes) {
    if (at >= kHeadSize) return;
    size_t n = std::min<size_t>(bytes.size(), kHeadSize - size_t(at));
    std::copy(bytes.begin(), bytes.begin() + long(n), head_ + at);
    uint8_t fixed[kHeadSize];
    std::copy(std::begin(head_), std::end(head_), fixed);
    for (size_t f : {kMinFrameAt, kMaxFrameAt}) {
      uint32_t size = uint32_t(fixed[f]) << 16 | uint32_t(fixed[f + 1]) << 8 | fixed[f + 2];
      if (size == 0) continue;  // not known
      size += sizeof kZeroSubframe;
      fixed[f] = uint8_t(size >> 16), fixed[f + 1] = uint8_t(size >> 8), fixed[f + 2] = uint8_t(size);
    }
    fixed[kChannelsAt] = uint8_t((fixed[kChannelsAt] & 0xF1) | (1 << 1));  // channels - 1
    for (size_t i = 0; i < sizeof md5_sum_; ++i) fixed[kMd5At + i] = md5_known_ ? md5_sum_[i] : 0;
    std::copy(fixed + at, fixed + at + n, bytes.begin());
  }
  void put(const FLAC__byte buffer[], size_t bytes, unsigned samples) {
    if (!copy_) {
      if (position_ == target_.written())
        target_.write(buffer, bytes);
      else
        target_.patch(position_, buffer, bytes);
      return;
    }
    if (samples > 0) {
      // A frame: libFLAC gives each one whole, in order, and never rewrites it.
      frame_.clear();
      if (!copy_to_stereo(buffer, bytes, frame_)) throw target_.error("libFLAC gave a frame of more than one channel");
      target_.write(frame_.data(), frame_.size());
      return;
    }
    // The stream's header and metadata: before the frames, where they are in
    // libFLAC's stream too.
    frame_.assign(buffer, buffer + bytes);
    copy_header(position_, frame_);
    if (position_ == target_.written())
      target_.write(frame_.data(), frame_.size());
    else
      target_.patch(position_, frame_.data(), frame_.size());
  }
  static FLAC__StreamEncoderWriteStatus on_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                                 size_t bytes, unsigned samples, unsigned, void* user) {
    auto* self = static_cast<FlacEncoder*>(user);
    try {
      self->put(buffer, bytes, samples);
      self->position_ += bytes;
      return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    } catch (const Error& e) {
      self->error_ = e.what();
      size_t cut = self->error_.find("': ");
      if (cut != std::string::npos) self->error_ = self->error_.substr(cut + 3);
      return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
  }
  // Positions in libFLAC's own stream, of one channel.
  static FLAC__StreamEncoderSeekStatus on_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* user) {
    auto* self = static_cast<FlacEncoder*>(user);
    if (offset > self->position_end()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    self->position_ = offset;
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
  }
  static FLAC__StreamEncoderTellStatus on_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* user) {
    *offset = static_cast<FlacEncoder*>(user)->position_;
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
  }
  uint64_t position_end() const { return std::max(position_, target_.written()); }

  Target target_;
  bool copy_;
  std::vector<FLAC__int32> pcm_;
  std::vector<uint8_t> frame_;
  uint8_t head_[kHeadSize] = {};
  std::unique_ptr<StereoSignature> signature_;
  uint8_t md5_sum_[MD5_DIGEST_SIZE] = {};
  bool md5_known_ = false;
  FLAC__StreamEncoder* enc_ = nullptr;
  FLAC__StreamMetadata* comments_ = nullptr;
  uint64_t position_ = 0;
  std::string error_;
};

// ---------------------------------------------------------------- Ogg Vorbis

// A fixed serial number keeps renders reproducible, byte for byte.
constexpr int kOggSerial = 0x56454c44;  // "VELD"

class VorbisEncoder final : public AudioEncoder {
 public:
  VorbisEncoder(const std::string& path, const EncoderOptions& o) : target_(path), channels_(o.channels) {
    vorbis_info_init(&vi_);
    vorbis_comment_init(&vc_);
    if (vorbis_encode_init_vbr(&vi_, o.channels, o.rate, float(-0.1 + 1.1 * o.quality)) != 0) {
      vorbis_info_clear(&vi_);
      vorbis_comment_clear(&vc_);
      released_ = true;
      target_.abort();
      throw target_.error("the Vorbis encoder does not take this rate and channel count");
    }
    try {
      start(o);
    } catch (...) {
      release();
      throw;
    }
  }
  ~VorbisEncoder() override { release(); }
  void start(const EncoderOptions& o) {
    for (const auto& [name, value] : comment_pairs(o)) vorbis_comment_add_tag(&vc_, name.c_str(), value.c_str());
    vorbis_analysis_init(&vd_, &vi_);
    vorbis_block_init(&vd_, &vb_);
    ogg_stream_init(&os_, kOggSerial);
    started_ = true;
    ogg_packet header, comments, codebooks;
    vorbis_analysis_headerout(&vd_, &vc_, &header, &comments, &codebooks);
    ogg_stream_packetin(&os_, &header);
    ogg_stream_packetin(&os_, &comments);
    ogg_stream_packetin(&os_, &codebooks);
    ogg_page page;
    while (ogg_stream_flush(&os_, &page)) put(page);
  }
  void release() {
    if (released_) return;
    released_ = true;
    if (started_) {
      ogg_stream_clear(&os_);
      vorbis_block_clear(&vb_);
      vorbis_dsp_clear(&vd_);
    }
    vorbis_comment_clear(&vc_);
    vorbis_info_clear(&vi_);
  }
  void write(const float* frames, size_t count) override {
    for (size_t done = 0; done < count;) {
      size_t n = std::min<size_t>(count - done, 4096);
      float** buffer = vorbis_analysis_buffer(&vd_, int(n));
      for (int c = 0; c < channels_; ++c) std::memcpy(buffer[c], frames + done, n * sizeof(float));
      vorbis_analysis_wrote(&vd_, int(n));
      drain();
      done += n;
    }
  }
  void finish() override {
    vorbis_analysis_wrote(&vd_, 0);
    drain();
    target_.commit();
  }

 private:
  void put(const ogg_page& page) {
    target_.write(page.header, size_t(page.header_len));
    target_.write(page.body, size_t(page.body_len));
  }
  void drain() {
    while (vorbis_analysis_blockout(&vd_, &vb_) == 1) {
      vorbis_analysis(&vb_, nullptr);
      vorbis_bitrate_addblock(&vb_);
      ogg_packet packet;
      while (vorbis_bitrate_flushpacket(&vd_, &packet)) {
        ogg_stream_packetin(&os_, &packet);
        ogg_page page;
        while (ogg_stream_pageout(&os_, &page)) put(page);
      }
    }
  }

  Target target_;
  int channels_;
  vorbis_info vi_;
  vorbis_comment vc_;
  vorbis_dsp_state vd_;
  vorbis_block vb_;
  ogg_stream_state os_;
  bool started_ = false, released_ = false;
};

// ---------------------------------------------------------------- Opus

class OpusEncoder final : public AudioEncoder {
 public:
  OpusEncoder(const std::string& path, const EncoderOptions& o) : target_(path), channels_(o.channels) {
    try {
      start(o);
    } catch (...) {
      release();
      throw;
    }
  }
  ~OpusEncoder() override { release(); }
  void start(const EncoderOptions& o) {
    comments_ = ope_comments_create();
    if (!comments_) fail("cannot start the Opus encoder");
    for (const auto& [name, value] : comment_pairs(o)) ope_comments_add(comments_, name.c_str(), value.c_str());
    OpusEncCallbacks callbacks = {&OpusEncoder::on_write, &OpusEncoder::on_close};
    int err = 0;
    enc_ = ope_encoder_create_callbacks(&callbacks, this, comments_, o.rate, o.channels, 0, &err);
    if (!enc_) fail(std::string("cannot start the Opus encoder: ") + ope_strerror(err));
    ope_encoder_ctl(enc_, OPE_SET_SERIALNO(kOggSerial));
    // 24 kbit/s a channel at quality 0 to 160 at quality 1.
    int bitrate = int(std::lround((24 + 136 * o.quality) * 1000)) * o.channels;
    ope_encoder_ctl(enc_, OPUS_SET_BITRATE(bitrate));
  }
  void release() {
    if (enc_) ope_encoder_destroy(enc_);
    if (comments_) ope_comments_destroy(comments_);
    enc_ = nullptr;
    comments_ = nullptr;
  }
  void write(const float* frames, size_t count) override {
    if (count == 0) return;
    std::vector<float> all;
    spread(frames, count, channels_, all);
    int rc = ope_encoder_write_float(enc_, all.data(), int(count));
    if (rc != OPE_OK) failed(rc);
  }
  void finish() override {
    int rc = ope_encoder_drain(enc_);
    if (rc != OPE_OK) failed(rc);
    target_.commit();
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    target_.abort();
    throw target_.error(what);
  }
  [[noreturn]] void failed(int rc) { fail(!error_.empty() ? error_ : ope_strerror(rc)); }
  static int on_write(void* user, const unsigned char* data, opus_int32 size) {
    auto* self = static_cast<OpusEncoder*>(user);
    try {
      self->target_.write(data, size_t(size));
      return 0;
    } catch (const Error& e) {
      self->error_ = e.what();
      size_t cut = self->error_.find("': ");
      if (cut != std::string::npos) self->error_ = self->error_.substr(cut + 3);
      return 1;
    }
  }
  static int on_close(void*) { return 0; }

  Target target_;
  int channels_;
  OggOpusComments* comments_ = nullptr;
  OggOpusEnc* enc_ = nullptr;
  std::string error_;
};

// ---------------------------------------------------------------- MP3

std::vector<unsigned short> utf16(const std::string& utf8) {
  std::vector<unsigned short> out = {0xFEFF};
  for (size_t i = 0; i < utf8.size();) {
    uint8_t c = uint8_t(utf8[i]);
    uint32_t cp = c;
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (extra) cp = c & (0x3F >> extra);
    for (int k = 1; k <= extra && i + size_t(k) < utf8.size(); ++k) cp = cp << 6 | (uint8_t(utf8[i + size_t(k)]) & 0x3F);
    i += size_t(extra) + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(uint16_t(0xD800 | (cp >> 10)));
      out.push_back(uint16_t(0xDC00 | (cp & 0x3FF)));
    } else {
      out.push_back(uint16_t(cp));
    }
  }
  out.push_back(0);
  return out;
}

class Mp3Encoder final : public AudioEncoder {
 public:
  Mp3Encoder(const std::string& path, const EncoderOptions& o) : target_(path), channels_(o.channels) {
    try {
      start(o);
    } catch (...) {
      if (lame_) lame_close(lame_);
      lame_ = nullptr;
      throw;
    }
  }
  void start(const EncoderOptions& o) {
    lame_ = lame_init();
    if (!lame_) fail("cannot start the MP3 encoder");
    lame_set_in_samplerate(lame_, o.rate);
    lame_set_out_samplerate(lame_, o.rate);
    lame_set_num_channels(lame_, o.channels);
    lame_set_mode(lame_, o.channels == 1 ? MONO : JOINT_STEREO);
    lame_set_VBR(lame_, vbr_default);
    lame_set_VBR_quality(lame_, float(9.0 * (1.0 - o.quality)));
    lame_set_write_id3tag_automatic(lame_, 0);
    id3tag_init(lame_);
    id3tag_add_v2(lame_);
    id3tag_v2_only(lame_);
    if (!o.tags.title.empty()) id3tag_set_textinfo_utf16(lame_, "TIT2", utf16(o.tags.title).data());
    if (!o.tags.encoder.empty()) id3tag_set_textinfo_utf16(lame_, "TSSE", utf16(o.tags.encoder).data());
    if (!o.tags.comment.empty())
      id3tag_set_comment_utf16(lame_, "eng", utf16("").data(), utf16(o.tags.comment).data());
    if (lame_init_params(lame_) < 0) fail("the MP3 encoder does not take this rate and channel count");
    std::vector<unsigned char> tag(lame_get_id3v2_tag(lame_, nullptr, 0));
    if (!tag.empty()) {
      lame_get_id3v2_tag(lame_, tag.data(), tag.size());
      target_.write(tag.data(), tag.size());
    }
    first_frame_ = target_.written();
  }
  ~Mp3Encoder() override {
    if (lame_) lame_close(lame_);
  }
  void write(const float* frames, size_t count) override {
    for (size_t done = 0; done < count;) {
      size_t n = std::min<size_t>(count - done, 8192);
      out_.resize(n * 5 / 4 + 7200);
      int got = lame_encode_buffer_ieee_float(lame_, frames + done, channels_ == 2 ? frames + done : nullptr,
                                              int(n), out_.data(), int(out_.size()));
      if (got < 0) fail("the MP3 encoder failed (" + std::to_string(got) + ")");
      target_.write(out_.data(), size_t(got));
      done += n;
    }
  }
  void finish() override {
    out_.resize(7200);
    int got = lame_encode_flush(lame_, out_.data(), int(out_.size()));
    if (got < 0) fail("the MP3 encoder failed (" + std::to_string(got) + ")");
    target_.write(out_.data(), size_t(got));
    if (target_.seekable()) {
      // The frame that tells players the length, in place of the first one.
      unsigned char frame[2880];
      size_t n = lame_get_lametag_frame(lame_, frame, sizeof frame);
      if (n > 0 && n <= sizeof frame) target_.patch(first_frame_, frame, n);
    }
    target_.commit();
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    target_.abort();
    throw target_.error(what);
  }

  Target target_;
  int channels_;
  lame_t lame_ = nullptr;
  uint64_t first_frame_ = 0;
  std::vector<unsigned char> out_;
};

}  // namespace

bool audio_format_from_name(const std::string& name, AudioFormat& format) {
  std::string lower = name;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const FormatName& f : kFormats) {
    if (lower == f.name) {
      format = f.format;
      return true;
    }
  }
  return false;
}

const char* audio_format_name(AudioFormat format) {
  for (const FormatName& f : kFormats)
    if (f.format == format) return f.name;
  return "?";
}

std::string check_encoder_options(const EncoderOptions& o) {
  if (o.channels != 1 && o.channels != 2) return "1 or 2 channels";
  if (o.float_samples && o.format != AudioFormat::Wav) return "float samples are for WAV only";
  if (o.format == AudioFormat::Opus && o.rate != 48000) return "Opus takes 48000 Hz only";
  static const int mp3_rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
  if (o.format == AudioFormat::Mp3 && std::find(std::begin(mp3_rates), std::end(mp3_rates), o.rate) == std::end(mp3_rates))
    return "MP3 takes 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 or 48000 Hz";
  if (!(o.quality >= 0 && o.quality <= 1)) return "the quality is 0..1";
  return "";
}

std::unique_ptr<AudioEncoder> open_encoder(const std::string& path, const EncoderOptions& o) {
  std::string why = check_encoder_options(o);
  if (!why.empty()) throw Error((path == "-" ? std::string("cannot write to standard output") : "cannot write '" + path + "'") + ": " + why);
  switch (o.format) {
    case AudioFormat::Wav: return std::make_unique<WavEncoder>(path, o);
    case AudioFormat::Flac: return std::make_unique<FlacEncoder>(path, o);
    case AudioFormat::Vorbis: return std::make_unique<VorbisEncoder>(path, o);
    case AudioFormat::Opus: return std::make_unique<OpusEncoder>(path, o);
    case AudioFormat::Mp3: return std::make_unique<Mp3Encoder>(path, o);
  }
  throw Error("unknown audio format");
}

}  // namespace velda::output

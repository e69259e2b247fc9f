/*
 * Encodes mono samples as WAV or FLAC by letting libsndfile write through the descriptor of an
 * AtomicFile. write_frames() hands blocks to the library, which calls the io_ functions back with
 * the writer's FdIo. They note the first errno there, and write_frames() and commit() test it
 * ahead of the library's own status. sf_ doubles as the open flag: once fail() or commit() has set
 * it to null, further calls throw. The library handle has to be closed before the descriptor,
 * since closing it can still write.
 */
#include "output/audio_file.h"

#include <sndfile.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <vector>

namespace velda::output {

AudioContainer container_from_path(const std::string& path) {
  size_t dot = path.find_last_of('.');
  size_t slash = path.find_last_of('/');
  std::string ext;
  // A dot counts only after the last slash: "out.wav/take" has no extension, while "a.b.WAV"
  // yields "wav" once lowered.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = path.substr(dot + 1);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "wav") return AudioContainer::Wav;
  if (ext == "flac") return AudioContainer::Flac;
  throw Error("cannot tell the audio format of '" + path + "': use a .wav or .flac name");
}

namespace detail {
struct FdIo {
  int fd;
  int error;  // first errno seen, 0 when all went well
};
}  // namespace detail

namespace {

using detail::FdIo;

// libsndfile's I/O goes through these so that every failed write or seek,
// including the header rewrite in sf_close and the FLAC encoder's own
// writes, is seen here even when the library does not report it.

sf_count_t io_filelen(void* user) {
  auto* io = static_cast<FdIo*>(user);
  struct stat st;
  if (::fstat(io->fd, &st) != 0) {
    if (!io->error) io->error = errno;
    return -1;
  }
  return sf_count_t(st.st_size);
}

sf_count_t io_seek(sf_count_t offset, int whence, void* user) {
  auto* io = static_cast<FdIo*>(user);
  off_t r = ::lseek(io->fd, off_t(offset), whence);
  if (r < 0) {
    if (!io->error) io->error = errno;
    return -1;
  }
  return sf_count_t(r);
}

sf_count_t io_read(void* ptr, sf_count_t count, void* user) {
  auto* io = static_cast<FdIo*>(user);
  sf_count_t done = 0;
  while (done < count) {
    // End of file and a read error both end the loop, and the library sees them as a short count.
    // Unlike the write side, io->error is left alone.
    ssize_t n = ::read(io->fd, static_cast<char*>(ptr) + done, size_t(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

sf_count_t io_write(const void* ptr, sf_count_t count, void* user) {
  auto* io = static_cast<FdIo*>(user);
  sf_count_t done = 0;
  while (done < count) {
    ssize_t n = ::write(io->fd, static_cast<const char*>(ptr) + done, size_t(count - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero return sets no errno, so ENOSPC is recorded to make the failure visible to the
      // writer. An earlier error is kept, as it is nearer the cause.
      if (!io->error) io->error = n < 0 ? errno : ENOSPC;
      break;
    }
    done += n;
  }
  return done;
}

sf_count_t io_tell(void* user) {
  auto* io = static_cast<FdIo*>(user);
  off_t r = ::lseek(io->fd, 0, SEEK_CUR);
  return r < 0 ? -1 : sf_count_t(r);
}

SF_VIRTUAL_IO kFdIo = {io_filelen, io_seek, io_read, io_write, io_tell};

void check_options(const std::string& path, const AudioFileOptions& o, AudioContainer c) {
  auto bad = [&](const std::string& what) { return Error("cannot write '" + path + "': " + what); };
  if (o.channels != 1 && o.channels != 2) throw bad("channels must be 1 or 2, not " + std::to_string(o.channels));
  if (o.sample_rate <= 0) throw bad("sample rate must be positive, not " + std::to_string(o.sample_rate));
  if (c == AudioContainer::Flac && o.sample_format == AudioSampleFormat::Float32)
    throw bad("FLAC holds integer samples only; choose 16-bit PCM");
}

}  // namespace

// The comma expression runs check_options() before file_ is constructed, so refused options or an
// unknown extension leave no temporary file. It reads the parameter because options_.container is
// resolved later, in the body.
AudioFileWriter::AudioFileWriter(const std::string& path, const AudioFileOptions& options)
    : options_(options),
      file_((check_options(path, options,
                           options.container == AudioContainer::FromExtension ? container_from_path(path)
                                                                              : options.container),
             path)) {
  if (options_.container == AudioContainer::FromExtension) options_.container = container_from_path(path);
  SF_INFO info{};
  info.samplerate = options_.sample_rate;
  info.channels = options_.channels;
  int major = options_.container == AudioContainer::Wav ? SF_FORMAT_WAV : SF_FORMAT_FLAC;
  int minor = options_.sample_format == AudioSampleFormat::Float32 ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16;
  info.format = major | minor;
  if (!sf_format_check(&info)) {
    file_.abort();
    throw file_.error("libsndfile does not support this format");
  }
  // libsndfile keeps this address and passes it to every callback, so the FdIo lives on the heap
  // and must outlast sf_.
  io_ = std::make_unique<FdIo>(FdIo{file_.fd(), 0});
  sf_ = sf_open_virtual(&kFdIo, SFM_WRITE, &info, io_.get());
  if (!sf_) {
    // With no handle to ask, sf_strerror(nullptr) reports why the open failed. An errno from the
    // callbacks is more exact and goes first.
    std::string why = io_->error ? std::strerror(io_->error) : sf_strerror(nullptr);
    file_.abort();
    throw file_.error(why);
  }
  // Without clipping, float samples beyond full scale could wrap around when converted to 16-bit.
  sf_command(sf_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  // 16-bit samples written to a float file land at full scale +-1.0
  // (value / 32768), not at their integer values.
  sf_command(sf_, SFC_SET_SCALE_INT_FLOAT_WRITE, nullptr, SF_TRUE);
}

AudioFileWriter::~AudioFileWriter() {
  // Runs before the members are destroyed, so the callbacks still have io_ and an open descriptor
  // for what sf_close() writes.
  if (sf_) sf_close(sf_);
  // file_'s destructor removes the temporary file unless committed.
}

// Does not return. The message arrives as a std::string, so text taken from sf_strerror(sf_) stays
// valid after the handle is closed.
void AudioFileWriter::fail(const std::string& what) {
  if (sf_) {
    sf_close(sf_);
    sf_ = nullptr;
  }
  file_.abort();
  throw file_.error(what);
}

template <typename T>
void AudioFileWriter::write_frames(const T* frames, size_t count) {
  if (!sf_) throw file_.error("file already closed");
  const int ch = options_.channels;
  std::vector<T> buf;
  // Bounds the stereo buffer: 20000 frames go out as 8192, 8192 and 3616.
  constexpr size_t kBlock = 8192;
  for (size_t done = 0; done < count;) {
    size_t n = std::min(kBlock, count - done);
    const T* src = frames + done;
    if (ch == 2) {
      buf.resize(n * 2);
      for (size_t i = 0; i < n; ++i) buf[2 * i] = buf[2 * i + 1] = src[i];
      src = buf.data();
    }
    // libsndfile counts items, one per channel: 8192 stereo frames are 16384 items. frames_ counts
    // the mono input and grows only after a block has passed both checks.
    sf_count_t items = sf_count_t(n) * ch, put;
    if constexpr (std::is_same_v<T, float>) put = sf_write_float(sf_, src, items);
    else put = sf_write_short(sf_, src, items);
    if (io_->error) fail(std::strerror(io_->error));
    if (put != items || sf_error(sf_) != SF_ERR_NO_ERROR) fail(sf_strerror(sf_));
    done += n;
    frames_ += n;
  }
}

void AudioFileWriter::write(const float* frames, size_t count) { write_frames(frames, count); }
void AudioFileWriter::write(const int16_t* frames, size_t count) { write_frames(frames, count); }

void AudioFileWriter::commit() {
  if (!sf_) throw file_.error("file already closed");
  // Closing can write the final header and buffered audio, so errors are checked after it and
  // before the file is renamed into place. sf_ is cleared first, or fail() would close the handle
  // again.
  int rc = sf_close(sf_);
  sf_ = nullptr;
  if (io_->error) fail(std::strerror(io_->error));
  if (rc != 0) fail(sf_error_number(rc));
  file_.commit();
}

}  // namespace velda::output

// velda-play: a player to listen with, full screen in a terminal.
//
//   velda-play FILE... [--loops N] [--fade S] [--shuffle] [--volume V]
//              [--device NAME] [--list-devices]
//
// Plays modules and chip logs (VGM/VGZ, DRO, native logs) one after the
// other through an audio device (SDL2), each N loops (default 2) and then a
// fade of S seconds (default 8), on libvelda. The screen shows the file, the
// title, the time, the loop count and the volume; for modules the order list
// and the pattern around the line being heard; level meters per channel (and
// per drum in rhythm mode). Keys: space pause, q/Esc quit, n/p next and
// previous file, left/right one order position (chip logs: 5 s), ",", "." 5 s
// back and on, "+"/"-" volume, "l" loop for ever, "h"/"?" the keys.
//
// Exit status: 0 at the end of the list or on q; 1 when no audio device
// opens, the device fails, or a file could not be played; 2 for a bad
// command line; 128 + the signal's number after SIGINT, SIGTERM or SIGHUP.
#include <CLI/CLI.hpp>

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/live/audio_device.h"
#include "host/live/key_decoder.h"
#include "host/live/terminal.h"
#include "host/play/playback.h"
#include "host/play/screen.h"
#include "host/play/view.h"
#include "velda.h"

namespace {

using namespace velda;
using namespace velda::play;
using Clock = std::chrono::steady_clock;
using live::KeyDecoder;

constexpr auto kRefresh = std::chrono::milliseconds(40);
// With no screen, the longest the loop sleeps without looking at the device.
constexpr auto kLookAtDevice = std::chrono::milliseconds(100);
constexpr auto kMessageTime = std::chrono::seconds(4);
constexpr double kSeekStep = 5.0;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

struct Options {
  std::vector<std::string> files;
  uint32_t loops = 2;
  double fade = 8;
  bool shuffle = false;
  int volume = 64;
  std::string device;
};

class Player {
 public:
  Player(const Options& o, live::AudioDevice& audio) : o_(o), audio_(audio), volume_(o.volume) {
    for (size_t i = 0; i < o.files.size(); ++i) order_.push_back(i);
    if (o.shuffle) std::shuffle(order_.begin(), order_.end(), std::mt19937(std::random_device{}()));
  }

  // Plays the list; the exit status.
  int run();

 private:
  // Opens the file at place `i` of the list and hands it to the device;
  // false (with the reason kept) when it cannot be played.
  bool open_song(size_t i);
  // Moves to place `i` or the first playable one after it (before it when
  // `back`); false at the end of the list.
  bool go_to(size_t i, bool back = false);
  void key(uint8_t code, bool extended);
  void seek_by(double seconds);
  void set_volume(int volume);
  void toggle_endless();
  void message(const std::string& text);
  void draw(const Heard& heard);
  int terminal_rows_columns(int& columns) const;

  const Options& o_;
  live::AudioDevice& audio_;
  Playback playback_;
  std::vector<size_t> order_;
  size_t place_ = 0;
  uint64_t serial_ = 0;
  struct Shown {
    SongFacts facts;
    uint64_t total_frames;
  };
  std::map<uint64_t, Shown> songs_;  // by serial: the current one and those still heard
  bool ended_list_ = false;
  bool quit_ = false;
  bool paused_ = false;
  bool endless_ = false;
  bool help_ = false;
  int volume_;
  std::vector<std::string> skipped_;
  std::string no_device_;  // why the audio device did not open
  std::string message_;
  Clock::time_point message_until_;

  bool in_tty_ = false;
  bool out_tty_ = false;
  Screen screen_{marking_from_environment()};
  // The frame drawn into, kept between draws; its size is asked of the
  // terminal only at the first draw and after a change of size.
  Canvas canvas_{1, 1};
  bool size_known_ = false;
  bool utf8_ = utf8_from_environment();
  KeyDecoder keys_;
};

bool Player::open_song(size_t i) {
  const std::string& file = o_.files[order_[i]];
  velda_error error{};
  velda_song* song = velda_open_file(file.c_str(), &error);
  if (!song) {
    std::string why = file + ": " + error.text;
    skipped_.push_back(why);
    message("skipped " + why);
    return false;
  }
  // The device opens once there is something to play, at its own rate.
  if (!audio_.is_open()) {
    std::string why;
    if (!audio_.open(why, o_.device.empty() ? nullptr : o_.device.c_str())) {
      velda_close(song);
      no_device_ = why;
      return false;
    }
    playback_.set_rate(audio_.rate());
  }
  velda_status st = velda_set_output(song, static_cast<uint32_t>(audio_.rate()), 1, VELDA_FLOAT32);
  if (st == VELDA_OK) st = velda_set_loops(song, o_.loops);
  if (st == VELDA_OK) st = velda_set_fade(song, o_.fade);
  if (st != VELDA_OK) {
    skipped_.push_back(file + ": " + velda_status_text(st));
    message("skipped " + skipped_.back());
    velda_close(song);
    return false;
  }
  velda_info info{};
  velda_get_info(song, &info);
  bool module = info.kind == VELDA_KIND_MODULE;
  // A module's volume is the player's own; a chip log's is a gain on its
  // output. At 64 neither touches the song, so it sounds as velda-render's.
  if (module && volume_ != 64) velda_set_volume(song, volume_);
  playback_.set_gain(module ? 1.0f : static_cast<float>(volume_) / 64.0f);

  // Looping for ever is for the song it was asked for.
  endless_ = false;
  ++serial_;
  Shown shown{song_facts(song, file, i, order_.size()), info.total_frames};
  // Keep what is still heard: the song before this one, for a moment.
  while (songs_.size() > 2) songs_.erase(songs_.begin());
  songs_[serial_] = std::move(shown);
  place_ = i;
  if (!out_tty_) {
    std::string line = "Playing " + std::to_string(i + 1) + "/" + std::to_string(order_.size()) + " " + file;
    if (!songs_[serial_].facts.title.empty()) line += " - " + songs_[serial_].facts.title;
    write_all(STDOUT_FILENO, line + "\n");
  }
  playback_.play(song, serial_, out_tty_);
  return true;
}

bool Player::go_to(size_t i, bool back) {
  for (;;) {
    if (i >= order_.size() || !no_device_.empty()) return false;
    if (open_song(i)) return true;
    if (back) {
      if (i == 0) return false;
      --i;
    } else {
      ++i;
    }
  }
}

void Player::message(const std::string& text) {
  message_ = text;
  message_until_ = Clock::now() + kMessageTime;
}

void Player::seek_by(double seconds) {
  uint64_t heard = audio_.heard_frame(Clock::now());
  Heard h = playback_.heard(heard);
  double target = std::max(0.0, h.at.position.seconds + seconds);
  playback_.with_song([&](velda_song* song) { velda_seek(song, target); });
  message("at " + clock_text(target));
}

void Player::set_volume(int volume) {
  volume_ = std::clamp(volume, 0, 64);
  auto it = songs_.find(serial_);
  bool module = it != songs_.end() && it->second.facts.module;
  if (module) playback_.with_song([&](velda_song* song) { velda_set_volume(song, volume_); });
  else playback_.set_gain(static_cast<float>(volume_) / 64.0f);
}

void Player::toggle_endless() {
  endless_ = !endless_;
  uint64_t total = 0;
  playback_.with_song([&](velda_song* song) {
    velda_position p{};
    velda_get_position(song, &p);
    velda_set_loops(song, endless_ ? 0 : std::max(o_.loops, p.loop + 1));
    velda_info info{};
    velda_get_info(song, &info);
    total = info.total_frames;
  });
  auto it = songs_.find(serial_);
  if (it != songs_.end()) it->second.total_frames = total;
  message(endless_ ? "looping this song for ever" : "looping as set");
}

void Player::key(uint8_t code, bool extended) {
  auto it = songs_.find(serial_);
  bool module = it != songs_.end() && it->second.facts.module;
  if (extended) {
    if (code == KeyDecoder::kScanLeft) {
      if (module) playback_.with_song([](velda_song* s) { velda_previous_order(s); });
      else seek_by(-kSeekStep);
    } else if (code == KeyDecoder::kScanRight) {
      if (module) playback_.with_song([](velda_song* s) { velda_next_order(s); });
      else seek_by(kSeekStep);
    }
    return;
  }
  switch (code) {
    case ' ':
      paused_ = !paused_;
      audio_.pause(paused_);
      break;
    case 'q': case 'Q':
      quit_ = true;
      break;
    case KeyDecoder::kEsc:
      if (help_) help_ = false;
      else quit_ = true;
      break;
    case 'n': case 'N':
      if (!go_to(place_ + 1)) ended_list_ = true, quit_ = true;
      break;
    case 'p': case 'P':
      go_to(place_ == 0 ? 0 : place_ - 1, true);
      break;
    case ',': seek_by(-kSeekStep); break;
    case '.': seek_by(kSeekStep); break;
    case '+': case '=': set_volume(volume_ + 1); break;
    case '-': set_volume(volume_ - 1); break;
    case 'l': case 'L': toggle_endless(); break;
    case 'h': case 'H': case '?': help_ = !help_; break;
    default: break;
  }
}

int Player::terminal_rows_columns(int& columns) const {
  struct winsize ws;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    columns = ws.ws_col;
    return ws.ws_row;
  }
  columns = 80;
  return 24;
}

void Player::draw(const Heard& heard) {
  auto it = songs_.find(heard.at.serial);
  if (it == songs_.end()) it = songs_.find(serial_);
  if (it == songs_.end()) return;
  ViewState v;
  v.song = &it->second.facts;
  v.heard = heard;
  v.rate = audio_.rate();
  v.paused = paused_;
  v.endless = endless_;
  v.loops = o_.loops;
  v.fade = o_.fade;
  v.volume = volume_;
  v.total_frames = it->second.total_frames;
  v.help = help_;
  v.utf8 = utf8_;
  if (Clock::now() < message_until_) v.message = message_;
  if (!size_known_) {
    int columns;
    int rows = terminal_rows_columns(columns);
    canvas_ = Canvas(columns, rows);
    size_known_ = true;
  } else {
    canvas_.clear();
  }
  play::draw(canvas_, v);
  write_all(STDOUT_FILENO, screen_.show(canvas_));
}

int Player::run() {
  out_tty_ = isatty(STDOUT_FILENO) == 1;
  if (!go_to(0)) {
    if (!no_device_.empty() && !o_.device.empty()) {
      std::fprintf(stderr, "velda-play: cannot play through the audio device \"%s\" (%s); --list-devices names them\n",
                   o_.device.c_str(), no_device_.c_str());
      return 1;
    }
    if (!no_device_.empty()) {
      std::fprintf(stderr,
                   "velda-play: no sound card to play through (%s); without one, play into a file with "
                   "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=out.f32, or render with velda-render FILE -o "
                   "out.wav\n",
                   no_device_.c_str());
      return 1;
    }
    for (const std::string& why : skipped_) std::fprintf(stderr, "velda-play: %s\n", why.c_str());
    return 1;
  }
  in_tty_ = live::terminal_enter_raw(STDIN_FILENO);
  static std::string emergency;
  if (out_tty_) {
    emergency = std::string(Screen::leave()) + "\r\n";
    live::set_emergency_text(emergency.c_str());
    write_all(STDOUT_FILENO, Screen::enter());
  }
  if (in_tty_) tcflush(STDIN_FILENO, TCIFLUSH);
  audio_.start(playback_);

  int status = 0;
  auto next_draw = Clock::now();
  for (;;) {
    if (live::signal_caught() != 0) {
      status = 128 + live::signal_caught();
      break;
    }
    if (!audio_.healthy()) {
      skipped_.push_back("the audio device stopped during play");
      status = 1;
      break;
    }
    if (live::resize_taken()) {
      screen_.invalidate();
      size_known_ = false;
      next_draw = Clock::now();
    }
    // The song has given its last frame: on to the next file at once, so
    // the device never waits; the list ends once its last frame is heard.
    playback_.drain_ended();
    uint64_t serial;
    if (!ended_list_ && playback_.ended(serial) && serial == serial_ && !go_to(place_ + 1)) ended_list_ = true;
    auto now = Clock::now();
    uint64_t heard_frame = audio_.heard_frame(now);
    if (ended_list_ && heard_frame >= playback_.end_frame()) break;
    if (quit_) break;

    uint64_t change = playback_.next_change_after(heard_frame);
    if (now >= next_draw || (change != UINT64_MAX && heard_frame >= change)) {
      Heard heard = playback_.heard(heard_frame);
      if (out_tty_) draw(heard);
      next_draw = now + kRefresh;
    }

    // Sleep until the next refresh, the heard line's next change, the
    // song's last frame given, a key, a signal or a change of size. With no
    // screen there is nothing to refresh: only the song's end, the list's
    // last frame heard and a look at the device now and then. Paused,
    // nothing moves: only keys wake it.
    int timeout = -1;
    if (!paused_ || ended_list_) {
      auto deadline = out_tty_ ? next_draw : now + kLookAtDevice;
      if (out_tty_ && change != UINT64_MAX) {
        auto at = audio_.when_heard(change);
        if (at > now) deadline = std::min(deadline, at);
      }
      if (!out_tty_ && ended_list_ && playback_.end_frame() != UINT64_MAX)
        deadline = std::min(deadline, audio_.when_heard(playback_.end_frame()));
      timeout = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
      timeout = std::max(timeout, 1);
    } else if (Clock::now() < message_until_) {
      timeout = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(message_until_ - now).count() + 1);
    }
    int esc = keys_.timeout_ms(now_ms());
    if (esc >= 0) timeout = timeout < 0 ? esc + 1 : std::min(timeout, esc + 1);

    struct pollfd fds[4];
    int n = 0;
    if (live::signal_fd() >= 0) fds[n++] = {live::signal_fd(), POLLIN, 0};
    if (live::resize_fd() >= 0) fds[n++] = {live::resize_fd(), POLLIN, 0};
    if (!ended_list_ && playback_.ended_fd() >= 0) fds[n++] = {playback_.ended_fd(), POLLIN, 0};
    if (in_tty_) fds[n++] = {STDIN_FILENO, POLLIN, 0};
    if (poll(fds, static_cast<nfds_t>(n), timeout) > 0) {
      for (int i = 0; i < n; ++i)
        if (fds[i].fd == STDIN_FILENO && (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL))) in_tty_ = false;
    }
    if (in_tty_) {
      uint8_t buf[256];
      for (;;) {
        ssize_t got = ::read(STDIN_FILENO, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        keys_.feed(buf, static_cast<size_t>(got), now_ms());
      }
    }
    keys_.expire(now_ms());
    bool acted = false;
    while (keys_.has_code() && !quit_) {
      uint8_t code = keys_.next_code();
      bool extended = code == KeyDecoder::kExtended;
      if (extended) code = keys_.next_code();
      key(code, extended);
      acted = true;
    }
    if (acted) next_draw = Clock::now();
  }

  audio_.close();
  if (out_tty_) write_all(STDOUT_FILENO, Screen::leave());
  live::set_emergency_text(nullptr);
  live::terminal_restore();
  playback_.stop();
  for (const std::string& why : skipped_) std::fprintf(stderr, "velda-play: %s\n", why.c_str());
  if (status == 0 && !skipped_.empty()) status = 1;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  CLI::App app{"velda-play: listen to OPL2 modules and chip logs, full screen in a terminal"};
  Options o;
  bool list_devices = false;
  app.add_option("FILE", o.files, "modules, VGM/VGZ, DRO or native chip logs, played in turn");
  app.add_option("--loops", o.loops, "times each song plays its loop before the fade (default 2)")
      ->check(CLI::Range(1u, 1000u));
  app.add_option("--fade", o.fade, "seconds of fade after the last loop (default 8; 0 for none)")
      ->check(CLI::Range(0.0, 600.0));
  app.add_flag("--shuffle", o.shuffle, "play the files in a random order");
  app.add_option("--volume", o.volume, "volume 0..64 (default 64)")->check(CLI::Range(0, 64));
  app.add_option("--device", o.device, "the audio device to play through (see --list-devices)");
  app.add_flag("--list-devices", list_devices, "print the audio devices' names and exit");
  app.set_version_flag("--version", std::string("velda-play " VELDA_PROGRAM_VERSION " (libvelda ") + velda_version() + ")");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  if (list_devices) {
    std::string why;
    if (!live::audio_init(why)) {
      std::fprintf(stderr, "velda-play: no audio driver could be started (%s)\n", why.c_str());
      return 1;
    }
    for (const std::string& name : live::audio_device_names()) std::printf("%s\n", name.c_str());
    live::audio_quit();
    return 0;
  }
  if (o.files.empty()) {
    std::fprintf(stderr, "%s", app.help().c_str());
    return 2;
  }

  live::signals_install();
  live::resize_signal_install();
  live::AudioDevice audio;
  Player player(o, audio);
  return player.run();
}

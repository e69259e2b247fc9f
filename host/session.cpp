/*
 * Ties a module image, a virtual PC and a player into one unit that a front end can start and
 * steer. The session holds the image while the player works on it, and start comes before any
 * tick. The constructor gives the PC a pointer back to the player, so a timer interrupt reaches
 * it.
 */
#include "host/session.h"

#include <utility>

namespace velda::host {

bool parse_action(const std::string& word, Action& action) {
  static const struct {
    const char* word;
    Action action;
  } names[] = {{"plus", Action::plus},   {"minus", Action::minus}, {"left", Action::left},
               {"right", Action::right}, {"esc", Action::esc}};
  for (const auto& n : names) {
    if (word == n.word) {
      action = n.action;
      return true;
    }
  }
  return false;
}

Session::Session(std::vector<uint8_t> image) : image_(std::move(image)), player_(pc_) {
  pc_.attach_player(&player_);
}

LoadResult Session::start() {
  // The length handed over stops at 65536 bytes: an image of 70000 bytes is passed as 65536.
  return player_.player_start(image_.data(), static_cast<u32>(image_.size() > 0x10000 ? 0x10000 : image_.size()));
}

void Session::apply(Action action) {
  switch (action) {
    case Action::plus:
      if (user_volume_ < 64) ++user_volume_;
      player_.player_set_volume(user_volume_);
      break;
    case Action::minus:
      if (user_volume_ > 0) --user_volume_;
      player_.player_set_volume(user_volume_);
      break;
    case Action::left:
      player_.player_prev_order();
      break;
    case Action::right:
      player_.player_next_order();
      break;
    case Action::esc:
      player_.player_stop();
      stopped_ = true;
      break;
  }
}

}  // namespace velda::host

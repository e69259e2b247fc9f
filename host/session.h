// A player on the virtual PC, with the module image it plays: what the
// companion programs and tests drive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/player.h"
#include "host/virtual_pc.h"

namespace velda::host {

// The front end's actions on a playing module, as its keys give them.
enum class Action { plus, minus, left, right, esc };

// Parses "plus", "minus", "left", "right" or "esc".
bool parse_action(const std::string& word, Action& action);

class Session {
 public:
  explicit Session(std::vector<uint8_t> image);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // player_start on the image.
  LoadResult start();
  // Runs the virtual PC to its next timer interrupt and delivers it: one
  // player tick.
  void tick() { pc_.run_to_next_irq(); }
  // Applies a front-end action between two ticks. "+" and "-" move the
  // user's volume within 0..64 and pass it on, also at the bounds.
  void apply(Action action);
  // Sets the user's volume (0..64, as the front end's volume starts) and
  // passes it on with player_set_volume; "+" and "-" then move from it.
  void set_volume(uint8_t volume) {
    if (volume > 64) return;
    user_volume_ = volume;
    player_.player_set_volume(volume);
  }

  VirtualPc& pc() { return pc_; }
  Player& player() { return player_; }
  const std::vector<uint8_t>& image() const { return image_; }
  uint8_t user_volume() const { return user_volume_; }
  bool stopped() const { return stopped_; }

 private:
  std::vector<uint8_t> image_;
  VirtualPc pc_;
  Player player_;
  uint8_t user_volume_ = 64;
  bool stopped_ = false;
};

}  // namespace velda::host

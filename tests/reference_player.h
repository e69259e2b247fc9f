// A second player, written for the tests straight from the player's rules
// and sharing no code with the core: plain integers, no tables but the
// F-numbers and operator offsets, and every rule spelled out where it acts.
// It plays only modules that keep the format's limits (the random modules
// of the differential test), so it makes no bounds checks of its own beyond
// reading 0 past the end of the image.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace velda::test {

class ReferencePlayer {
 public:
  struct Out {
    uint8_t reg, value;
  };

  explicit ReferencePlayer(std::vector<uint8_t> image) : img_(std::move(image)) {}

  bool load();
  void tick();
  void set_volume(int volume);  // player_set_volume
  void next_order();
  void prev_order();
  void stop() { reset(); }

  std::vector<Out> writes;
  int line_no = 0;
  int order_pos = 0;
  int speed = 0;

 private:
  int byte(int pos) const { return pos >= 0 && pos < static_cast<int>(img_.size()) ? img_[pos] : 0; }
  void write(int reg, int value) { writes.push_back({static_cast<uint8_t>(reg), static_cast<uint8_t>(value)}); }
  void reset();
  bool enter(int p);
  bool advance();
  int note(int ch, int note_byte, int inst_effect, int param);
  void effects();
  int pitch_get(int ch) const;
  void pitch_set(int ch, int p);
  void set_channel_volume(int ch, int v);
  void reapply(int ch) { set_channel_volume(ch, 63 - (level_[ch] & 0x3F)); }
  void load_instrument(int ch, int inst);
  static int volume_slide_of(int param);

  std::vector<uint8_t> img_;
  int instruments_[32] = {};
  int order_count_ = 0, order_list_ = 0, pattern_table_ = 0;
  int countdown_ = 0;
  int line_ptr_ = 0;
  int pitch_slide_[9] = {}, volume_slide_[9] = {}, porta_on_[9] = {};
  int porta_speed_[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1}, porta_target_[9] = {};
  int master_ = 64;
  int level_[9] = {}, fnum_lo_[9] = {}, key_block_[9] = {};
};

}  // namespace velda::test

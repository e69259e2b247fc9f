/*
 * Plays a module image tick by tick and appends each OPL2 register write to a list that tests can
 * compare. load() must succeed first: it finds the instruments, order list and pattern pointers,
 * which the other methods use as offsets into the image. tick() either counts down or plays the
 * next line through note(), and ends in effects() on both paths. The chip is never read back, so
 * level_, fnum_lo_ and key_block_ hold the state from which slides and volume changes are
 * computed.
 */
#include "tests/reference_player.h"

namespace velda::test {

namespace {
const int kFnum[13] = {0, 363, 385, 408, 432, 458, 485, 514, 544, 577, 611, 647, 686};
const int kModulator[9] = {0x00, 0x01, 0x02, 0x08, 0x09, 0x0A, 0x10, 0x11, 0x12};

int signed8(int v) { return (v & 0xFF) >= 128 ? (v & 0xFF) - 256 : (v & 0xFF); }
}  // namespace

void ReferencePlayer::reset() {
  // Only registers change here. The per-channel arrays and countdown_ keep their values, so
  // running slides survive an order move.
  for (int r = 0x20; r <= 0xF5; ++r) write(r, r >= 0x43 && r <= 0x54 ? 0x3F : 0x00);
}

bool ReferencePlayer::load() {
  reset();
  write(0x01, 0x20);
  write(0x08, 0x00);
  write(0xBD, 0x00);
  if (byte(0) != 'R' || byte(1) != 'A' || byte(2) != 'D' || byte(3) != ' ' || byte(16) != 0x10) return false;
  int flags = byte(17);
  speed = flags & 0x1F;
  int pos = 18;
  if (flags & 0x80) {
    while (byte(pos) != 0) ++pos;
    ++pos;
  }
  for (;;) {
    int number = byte(pos++);
    if (number == 0) break;
    // Stored offsets start at 19, which leaves 0 free to mean an undefined instrument.
    instruments_[number] = pos;
    pos += 11;
  }
  order_count_ = byte(pos++);
  order_list_ = pos;
  pattern_table_ = pos + order_count_;
  enter(0);
  line_no = 0;
  countdown_ = 0;
  return true;
}

bool ReferencePlayer::enter(int p) {
  int e = byte(order_list_ + p);
  // An entry with bit 7 set is a jump to the position in its low bits. Jumps are followed until a
  // pattern number turns up, and order_pos names that final entry.
  while (e & 0x80) {
    p = e & 0x7F;
    e = byte(order_list_ + p);
  }
  order_pos = p;
  line_ptr_ = byte(pattern_table_ + 2 * e) | byte(pattern_table_ + 2 * e + 1) << 8;
  return line_ptr_ != 0;
}

bool ReferencePlayer::advance() {
  int p = order_pos + 1;
  if (p >= order_count_) p = 0;
  return enter(p);
}

void ReferencePlayer::tick() {
  if (countdown_ != 0) {
    --countdown_;
    effects();
    return;
  }
  for (int ch = 0; ch < 9; ++ch) pitch_slide_[ch] = volume_slide_[ch] = porta_on_[ch] = 0;

  if (line_ptr_ != 0 && (byte(line_ptr_) & 0x7F) == line_no) {
    bool last_record = byte(line_ptr_) & 0x80;
    int p = line_ptr_ + 1;
    for (;;) {
      int ch = byte(p), nb = byte(p + 1), ie = byte(p + 2);
      p += 3;
      int param = 0;
      if (ie & 0x0F) param = byte(p++);
      int target = note(ch & 0x7F, nb, ie, param);
      if (target >= 0) {
        // Pattern break.
        countdown_ = speed;
        line_no = target;
        if (advance()) {
          // Skips records below the target line. Bit 7 of a line byte marks the pattern's last
          // record; stopping there keeps the search out of whatever bytes follow.
          for (;;) {
            int lb = byte(line_ptr_);
            if ((lb & 0x7F) >= target) break;
            if (lb & 0x80) {
              line_ptr_ = 0;
              break;
            }
            int q = line_ptr_ + 1;
            int c;
            do {
              c = byte(q);
              q += (byte(q + 2) & 0x0F) ? 4 : 3;
            } while (!(c & 0x80));
            line_ptr_ = q;
          }
        }
        effects();
        return;
      }
      if (ch & 0x80) {
        line_ptr_ = last_record ? 0 : p;
        break;
      }
    }
  }
  // Speed 3 leaves 2 more ticks; speed 0 wraps to 255, so the line lasts 256.
  countdown_ = (speed - 1) & 0xFF;
  if (++line_no == 64) {
    line_no = 0;
    advance();
  }
  effects();
}

// Positive results lower the volume, negative ones raise it: 5 stays 5, 53 becomes -3, and 50
// means no slide.
int ReferencePlayer::volume_slide_of(int param) {
  return param < 50 ? param : signed8(-(param - 50));
}

int ReferencePlayer::note(int ch, int nb, int ie, int param) {
  int effect = ie & 0x0F;
  if (nb != 0) {
    int nf = nb & 0x0F, block = (nb >> 4) & 7;
    if (effect == 3) {
      if (nf < 1 || nf > 12) return -1;
      // Linear pitch with 344 steps per block: block 4, note 1 gives 4 * 344 + 363 - 342 = 1397.
      // Returning before the key-off lets the sounding note glide.
      porta_target_[ch] = block * 344 + kFnum[nf] - 342;
      porta_on_[ch] = 1;
      if (param != 0) porta_speed_[ch] = param;
      return -1;
    }
    // The key bit must drop before it is set again, or the chip would not restart the envelope.
    key_block_[ch] &= ~0x20;
    write(0xB0 + ch, key_block_[ch]);
    int inst = (nb >> 7) * 16 + (ie >> 4);
    if (inst != 0) load_instrument(ch, inst);
    if (nf != 15) {
      reapply(ch);
      if (nf >= 1 && nf <= 12) {  // 0, 13 and 14 leave the channel off
        int f = kFnum[nf];
        key_block_[ch] = 0x20 | block << 2 | f >> 8;
        fnum_lo_[ch] = f & 0xFF;
        write(0xA0 + ch, fnum_lo_[ch]);
        write(0xB0 + ch, key_block_[ch]);
      }
    }
  }
  switch (effect) {
    case 0x1: pitch_slide_[ch] = signed8(param); break;
    case 0x2: pitch_slide_[ch] = signed8(-param); break;
    case 0x3:
      if (param != 0) porta_speed_[ch] = param;
      porta_on_[ch] = 1;
      break;
    case 0x5:
      volume_slide_[ch] = volume_slide_of(param);
      porta_on_[ch] = 1;
      break;
    case 0xA: volume_slide_[ch] = volume_slide_of(param); break;
    case 0xC: set_channel_volume(ch, param); break;
    case 0xD: return param < 64 ? param : -1;
    case 0xF: speed = param; break;
    default: break;
  }
  return -1;
}

int ReferencePlayer::pitch_get(int ch) const {
  int f = (key_block_[ch] & 3) * 256 + fnum_lo_[ch];
  int block = (key_block_[ch] >> 2) & 7;
  return (block * 344 + f - 342) & 0xFFFF;
}

void ReferencePlayer::pitch_set(int ch, int p) {
  // Inverse of pitch_get(): 1720 splits into block 5 and F-number 342.
  int q = p / 344, f = p % 344 + 342;
  key_block_[ch] = (key_block_[ch] & 0xE0) | ((q * 4) & 0xFF) | f >> 8;
  write(0xB0 + ch, key_block_[ch]);
  fnum_lo_[ch] = f & 0xFF;
  write(0xA0 + ch, fnum_lo_[ch]);
}

void ReferencePlayer::effects() {
  for (int ch = 0; ch < 9; ++ch) {
    if (pitch_slide_[ch] != 0) pitch_set(ch, (pitch_get(ch) + pitch_slide_[ch]) & 0xFFFF);
    if (volume_slide_[ch] != 0) {
      // level_ stores attenuation, so 63 minus it is the volume.
      int v = 63 - (level_[ch] & 0x3F);
      if (volume_slide_[ch] < 0) {
        v += -volume_slide_[ch];
        if (v >= 64) v = 63;
      } else {
        v -= volume_slide_[ch];
        if (v < 0) v = 0;
      }
      set_channel_volume(ch, v);
    }
    if (porta_on_[ch] != 0) {
      int s = signed8(porta_speed_[ch]);
      // Read after the pitch slide above, so both can act in one tick. Overshoot is clamped to the
      // target.
      int p = pitch_get(ch), t = porta_target_[ch];
      if (p == t) {
        porta_on_[ch] = 0;
      } else if (p > t) {
        p = (p - s) & 0xFFFF;
        if (p <= t) {
          p = t;
          porta_on_[ch] = 0;
        }
      } else {
        p = (p + s) & 0xFFFF;
        if (p >= t) {
          p = t;
          porta_on_[ch] = 0;
        }
      }
      pitch_set(ch, p);
    }
  }
}

void ReferencePlayer::set_channel_volume(int ch, int v) {
  int lvl = (master_ * v) >> 6;
  if (lvl >= 64) lvl = 63;
  // The top two bits are the instrument's key scaling and must survive volume changes.
  level_[ch] = (level_[ch] & 0xC0) | (63 - lvl);
  write(0x43 + kModulator[ch], level_[ch]);
}

void ReferencePlayer::load_instrument(int ch, int inst) {
  int rec = instruments_[inst];
  if (rec == 0) return;
  level_[ch] = byte(rec + 2);
  int m = kModulator[ch], c = m + 3;
  write(0x20 + m, byte(rec + 1));
  write(0x20 + c, byte(rec + 0));
  write(0x40 + m, byte(rec + 3));
  write(0x40 + c, byte(rec + 2));
  write(0x60 + m, byte(rec + 5));
  write(0x60 + c, byte(rec + 4));
  write(0x80 + m, byte(rec + 7));
  write(0x80 + c, byte(rec + 6));
  write(0xE0 + m, byte(rec + 10));
  write(0xE0 + c, byte(rec + 9));
  write(0xC0 + ch, byte(rec + 8));
}

void ReferencePlayer::set_volume(int volume) {
  if (volume > 64) return;
  master_ = volume;
  for (int ch = 8; ch >= 0; --ch) reapply(ch);
}

// countdown_ is left alone, so the current line's remaining ticks pass before the new position is
// read.
void ReferencePlayer::next_order() {
  if (order_pos < order_count_) {
    reset();
    line_no = 0;
    line_ptr_ = 0;
    advance();
  }
}

void ReferencePlayer::prev_order() {
  if (order_pos > 0) {
    reset();
    line_no = 0;
    line_ptr_ = 0;
    enter(order_pos - 1);
  }
}

}  // namespace velda::test

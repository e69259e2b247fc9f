#include "host/live/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velda::live {
namespace {

std::vector<uint8_t> drain(KeyDecoder& d) {
  std::vector<uint8_t> codes;
  while (d.has_code()) codes.push_back(d.next_code());
  return codes;
}

// Feeds `bytes` in one read at time 0, then lets any pending ESC run out.
std::vector<uint8_t> decode(const std::string& bytes) {
  KeyDecoder d;
  d.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0);
  d.expire(KeyDecoder::kEscTimeoutMs);
  return drain(d);
}

using Codes = std::vector<uint8_t>;
const uint8_t E = KeyDecoder::kEsc;

TEST(KeyDecoder, TerminalBytesBecomePcKeyCodes) {
  struct Case {
    const char* what;
    std::string bytes;
    Codes codes;
  } cases[] = {
      {"plus and minus", "+-", {0x2B, 0x2D}},
      {"letters K and M stay ordinary keys", "KM", {0x4B, 0x4D}},
      {"right arrow, normal cursor keys", "\x1b[C", {0, 0x4D}},
      {"left arrow, normal cursor keys", "\x1b[D", {0, 0x4B}},
      {"right arrow, application cursor keys", "\x1bOC", {0, 0x4D}},
      {"left arrow, application cursor keys", "\x1bOD", {0, 0x4B}},
      {"up and down arrows", "\x1b[A\x1bOB", {0, 0x48, 0, 0x50}},
      {"a lone Esc once its time has run out", "\x1b", {E}},
      {"two Escs", "\x1b\x1b", {E, E}},
      {"Alt with a key: Esc, then the key", "\x1bx", {E, 'x'}},
      {"a key with modifiers does nothing", "\x1b[1;5C", {}},
      {"a function key does nothing", "\x1b[15~\x1bOP", {}},
      {"keys around a sequence keep their order", "+\x1b[C-", {0x2B, 0, 0x4D, 0x2D}},
      {"ESC [ cut short: Esc, then '['", "\x1b[", {E, '['}},
      {"a control byte breaks a sequence and stays a key", "\x1b[1\r", {'\r'}},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.bytes), c.codes) << c.what;
}

TEST(KeyDecoder, EscWaitsFiftyMillisecondsForTheRestOfASequence) {
  KeyDecoder d;
  const uint8_t esc = 0x1B;
  d.feed(&esc, 1, 1000);
  EXPECT_FALSE(d.has_code());
  EXPECT_EQ(d.timeout_ms(1000), 50);
  EXPECT_EQ(d.timeout_ms(1030), 20);
  d.expire(1049);
  EXPECT_FALSE(d.has_code());
  // The rest of an arrow arriving in a later read, within the time, is still
  // an arrow.
  const uint8_t rest[] = {'[', 'C'};
  d.feed(rest, 2, 1049);
  EXPECT_EQ(drain(d), (Codes{0, 0x4D}));
  EXPECT_EQ(d.timeout_ms(1049), -1);

  d.feed(&esc, 1, 2000);
  d.expire(2050);
  EXPECT_EQ(drain(d), (Codes{E}));
  // An ESC that has waited too long before the next read is the Esc key, and
  // what follows it is read on its own.
  d.feed(&esc, 1, 3000);
  const uint8_t late[] = {'C'};
  d.feed(late, 1, 3100);
  EXPECT_EQ(drain(d), (Codes{E, 'C'}));
}

TEST(KeyDecoder, ClearDiscardsQueuedAndPendingKeys) {
  KeyDecoder d;
  const uint8_t bytes[] = {'+', '-', 0x1B, '['};
  d.feed(bytes, sizeof bytes, 0);
  d.clear();
  d.expire(1000);
  EXPECT_FALSE(d.has_code());
  EXPECT_EQ(d.timeout_ms(1000), -1);
}

}  // namespace
}  // namespace velda::live

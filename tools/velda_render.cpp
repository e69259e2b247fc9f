// velda-render: plays a module offline and writes what the player made.
//
//   velda-render MODULE --format regs --ticks N [--keys LIST] [-o FILE]
//
// The register log has one line per OPL2 register write, "<tick> <reg> <value>":
// tick 0 for the reset and initialisation made while loading, tick k for the
// writes of the k-th player tick. --keys takes front-end actions as
// TICK:ACTION (plus, minus, left, right, esc), separated by commas, applied
// after tick TICK and before tick TICK+1.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <string>
#include <vector>

#include "host/files.h"
#include "host/session.h"

using velda::host::Action;
using velda::host::OplEvent;
using velda::host::Session;

namespace {

struct KeyAction {
  uint32_t tick;
  Action action;
};

bool parse_keys(const std::string& list, std::vector<KeyAction>& keys, std::string& error) {
  size_t start = 0;
  while (start <= list.size() && !list.empty()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string item = list.substr(start, end - start);
    size_t colon = item.find(':');
    KeyAction k{};
    bool ok = colon != std::string::npos && colon > 0 &&
              item.find_first_not_of("0123456789") == colon &&
              velda::host::parse_action(item.substr(colon + 1), k.action);
    if (ok) {
      try {
        unsigned long t = std::stoul(item.substr(0, colon));
        ok = t <= 0xFFFFFFFFul;
        k.tick = static_cast<uint32_t>(t);
      } catch (...) {
        ok = false;
      }
    }
    if (!ok) {
      error = "bad key action \"" + item + "\" (expected TICK:ACTION, ACTION one of plus, minus, left, right, esc)";
      return false;
    }
    keys.push_back(k);
    start = end + 1;
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const KeyAction& a, const KeyAction& b) { return a.tick < b.tick; });
  return true;
}

class RegisterLog final : public velda::host::OplSink {
 public:
  explicit RegisterLog(std::FILE* out) : out_(out) {}
  void opl_write(const OplEvent& e) override {
    std::fprintf(out_, "%u %02x %02x\n", e.tick, e.reg, e.value);
  }

 private:
  std::FILE* out_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"velda-render: play an OPL2 module offline and write what the player made"};
  std::string input;
  std::string format = "regs";
  std::string output = "-";
  uint32_t ticks = 0;
  std::string keys_text;
  app.add_option("MODULE", input, "module file")->required();
  app.add_option("--format", format, "output format")->check(CLI::IsMember({"regs"}));
  app.add_option("--ticks", ticks, "number of player ticks to run")->required();
  app.add_option("--keys", keys_text, "front-end actions, TICK:ACTION,...");
  app.add_option("-o,--output", output, "output file, - for standard output");
  app.set_version_flag("--version", "velda-render 1.1");
  CLI11_PARSE(app, argc, argv);

  std::vector<KeyAction> keys;
  std::string error;
  if (!parse_keys(keys_text, keys, error)) {
    std::fprintf(stderr, "velda-render: %s\n", error.c_str());
    return 2;
  }
  std::vector<uint8_t> image;
  if (!velda::host::read_file(input, image, error)) {
    std::fprintf(stderr, "velda-render: %s\n", error.c_str());
    return 1;
  }

  std::string temp;
  std::FILE* out = stdout;
  if (output != "-") {
    temp = output + ".partial";
    out = std::fopen(temp.c_str(), "wb");
    if (!out) {
      std::fprintf(stderr, "velda-render: %s: cannot create: %s\n", output.c_str(), std::strerror(errno));
      return 1;
    }
  }
  auto fail_output = [&](const char* what) {
    std::fprintf(stderr, "velda-render: %s: %s\n", output.c_str(), what);
    if (out != stdout) {
      std::fclose(out);
      std::remove(temp.c_str());
    }
    return 1;
  };

  Session session(std::move(image));
  RegisterLog log(out);
  session.pc().set_sink(&log);
  velda::LoadResult result = session.start();
  if (result != velda::load_accepted) {
    const char* reason = velda::module_reason_text(result);
    std::fprintf(stderr, "velda-render: %s: %s\n", input.c_str(), reason);
    if (out != stdout) {
      std::fclose(out);
      std::remove(temp.c_str());
    }
    return 1;
  }

  size_t next_key = 0;
  auto apply_keys = [&](uint32_t tick) {
    while (next_key < keys.size() && keys[next_key].tick == tick && !session.stopped())
      session.apply(keys[next_key++].action);
  };
  apply_keys(0);
  for (uint32_t t = 1; t <= ticks && !session.stopped(); ++t) {
    session.tick();
    apply_keys(t);
  }

  if (std::fflush(out) != 0 || std::ferror(out)) return fail_output("write error");
  if (out != stdout) {
    if (std::fclose(out) != 0) {
      out = stdout;
      std::remove(temp.c_str());
      std::fprintf(stderr, "velda-render: %s: write error\n", output.c_str());
      return 1;
    }
    if (std::rename(temp.c_str(), output.c_str()) != 0) {
      std::remove(temp.c_str());
      std::fprintf(stderr, "velda-render: %s: cannot write: %s\n", output.c_str(), std::strerror(errno));
      return 1;
    }
  }
  return 0;
}

// velda-info: tells what is in a module.
//
//   velda-info MODULE... [--json]
//
// For each module: its description, initial speed and timer mode, the
// instruments it defines, the order list with its jumps resolved, the
// patterns it plays, the song's length and loop, and warnings for whatever
// lies beyond the format's limits. --json prints one JSON document per
// module, one a line. A file that is not a module, or a module the player
// refuses, is reported on standard error with its reason; the exit status is
// then 1.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/files.h"
#include "host/render_plan.h"
#include "tools/module_info.h"

using velda::tools::ModuleInfo;

int main(int argc, char** argv) {
  CLI::App app{"velda-info: tell what is in OPL2 modules"};
  std::vector<std::string> inputs;
  bool json = false;
  int rate = 48000;
  app.add_option("MODULE", inputs, "module files")->required();
  app.add_option("--rate", rate, "the rate in Hz the rendered length is given at (default 48000, as velda-render's)")
      ->check(CLI::Range(1000, 768000));
  app.add_flag("--json", json, "one JSON document per module, one a line");
  app.set_version_flag("--version", std::string("velda-info ") + velda::host::velda_version());
  CLI11_PARSE(app, argc, argv);

  int status = 0;
  bool first = true;
  for (const std::string& file : inputs) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (velda::host::read_file(file, bytes, error)) {
      ModuleInfo info = velda::tools::examine_module(file, bytes, rate);
      if (info.accepted()) {
        std::string text = json ? velda::tools::info_json(info) + "\n" : velda::tools::info_text(info);
        if (!json && !first) std::fputs("\n", stdout);
        std::fputs(text.c_str(), stdout);
        first = false;
        continue;
      }
      error = file + ": " + velda::module_reason_text(info.result);
    }
    status = 1;
    std::fflush(stdout);
    std::fprintf(stderr, "velda-info: %s\n", error.c_str());
    if (json) {
      nlohmann::json j = {{"file", file}, {"error", error}};
      std::puts(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    }
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "velda-info: cannot write to standard output\n");
    return 1;
  }
  return status;
}

// velda-info: tells what is in a module or a chip log.
//
//   velda-info FILE... [--json] [--rate HZ]
//
// For each chip log (VGM/VGZ, DRO, native log): its format, the chip clock,
// the number of writes, the length and loop point (in chip samples, and as
// velda-render writes them at --rate), the GD3 tags and the reader's warnings.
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
  CLI::App app{"velda-info: tell what is in OPL2 modules and chip logs. Exit status: 0, 1 when a file could not be read or is refused, 2 for a bad command line."};
  std::vector<std::string> inputs;
  bool json = false;
  int rate = 48000;
  app.add_option("FILE", inputs, "modules or chip logs (VGM/VGZ, DRO, native log)")->required();
  app.add_option("--rate", rate, "the rate in Hz the rendered length is given at (default 48000, as velda-render's)")
      ->check(CLI::Range(1000, 768000));
  app.add_flag("--json", json, "one JSON document per module, one a line");
  app.set_version_flag("--version", std::string("velda-info ") + velda::host::velda_version());
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "velda-info: %s\nRun velda-info --help for the options.\n", e.what());
    return 2;
  }

  int status = 0;
  bool first = true;
  for (const std::string& file : inputs) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (velda::host::read_file(file, bytes, error)) {
      std::string reason;
      velda::output::Format kind = velda::host::recognise_input(bytes, reason);
      std::string text;
      if (kind == velda::output::Format::Module) {
        ModuleInfo info = velda::tools::examine_module(file, bytes, rate);
        if (info.accepted())
          text = json ? velda::tools::info_json(info) + "\n" : velda::tools::info_text(info);
        else
          error = file + ": " + velda::module_reason_text(info.result);
      } else if (kind == velda::output::Format::Unknown) {
        error = file + ": " + reason;
      } else {
        try {
          velda::tools::ChipLogInfo info = velda::tools::examine_chip_log(file, bytes, rate);
          text = json ? velda::tools::chip_log_json(info) + "\n" : velda::tools::chip_log_text(info);
        } catch (const velda::output::Error& e) {
          error = file + ": " + e.what();
        }
      }
      if (!text.empty()) {
        if (!json && !first) std::fputs("\n", stdout);
        std::fputs(text.c_str(), stdout);
        first = false;
        continue;
      }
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

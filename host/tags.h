// The tags a render's files carry: title, comment and encoder, from a
// module's description or a chip log's own tags. Shared by velda-render,
// the library and the web page's VGM files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "output/chiplog.h"

namespace velda::host {

struct Tags {
  std::string title;    // UTF-8
  std::string comment;  // UTF-8, lines separated by "\n"
  std::string encoder;  // "Velda <version>"
};

// The version the programs and the files they write name.
const char* velda_version();

// The description's lines as UTF-8 (its bytes read as code page 437, as DOS
// showed them; CR LF, CR or LF end a line; other control bytes dropped),
// with trailing spaces and leading and trailing blank lines removed.
std::vector<std::string> description_lines(const std::vector<uint8_t>& image);

// A module's tags: the title is the description's first line, the comment
// the lines after it; without a description the title is `path`'s base name
// (no folder, no extension).
Tags module_tags(const std::vector<uint8_t>& image, const std::string& path);
// A chip log's: its own title, or the base name.
Tags chip_log_tags(const output::ChipLog& log, const std::string& path);

// `path` without its folder and extension ("-" stays "-").
std::string base_name(const std::string& path);

// The system a module's VGM file names in its GD3 tag.
constexpr const char* kVgmSystem = "IBM PC, OPL2 card";

// A VGM file's tags from a module's: the title, the system, the encoder as
// converter, the comment as notes.
void set_vgm_tags(output::ChipLog& log, const Tags& tags);

}  // namespace velda::host

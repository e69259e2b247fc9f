// Reading input files whole, with messages that name the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velda::host {

// Reads the regular file at `path` whole. On failure returns false and puts a
// message naming the file in `error` (missing, a directory, unreadable, empty).
bool read_file(const std::string& path, std::vector<uint8_t>& bytes, std::string& error);
// Reads standard input to its end; the messages name it "-".
bool read_standard_input(std::vector<uint8_t>& bytes, std::string& error);

}  // namespace velda::host

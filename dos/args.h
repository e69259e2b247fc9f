// The command line and plain text output, for every DOS program.
#pragma once

#include "core/types.h"

namespace velda::dos {

// Writes a NUL-terminated text to standard output as it is.
void put_text(const char* text);

// Splits the command tail of the PSP at blanks into argv[1..]; argv[0] is
// `program` and argv[argc] is null. At most `max_args` entries are filled.
// Returns argc.
int command_line(const char* program, const char** argv, int max_args);

}  // namespace velda::dos

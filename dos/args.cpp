// The command line and plain text output, for every DOS program.
#include "dos/args.h"

#include "dos/dos_calls.h"

namespace velda::dos {

namespace {
// The argv entries point in here, so a second command_line call overwrites them.
char command_tail[128];
}  // namespace

void put_text(const char* text) {
  u16 n = 0;
  while (text[n]) ++n;
  write_handle(1, text, n);
}

int command_line(const char* program, const char** argv, int max_args) {
  const u8* psp_tail = reinterpret_cast<const u8*>(0x80);
  u8 length = psp_tail[0];
  // Caps the count byte so that the copy and its NUL stay inside command_tail; index 126 is the
  // last one written.
  if (length > 126) length = 126;
  for (u8 i = 0; i < length; ++i) command_tail[i] = static_cast<char>(psp_tail[1 + i]);
  command_tail[length] = 0;
  int argc = 0;
  argv[argc++] = program;
  char* p = command_tail;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p || *p == '\r') break;
    if (argc == max_args) break;
    argv[argc++] = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r') ++p;
    // At the closing NUL, stepping on would read past the text.
    if (!*p) break;
    *p++ = 0;
  }
  argv[argc] = nullptr;
  return argc;
}

}  // namespace velda::dos

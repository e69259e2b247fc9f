/*
 * Turns a module's description, or a chip log's own title, into the tags for output files.
 * description_lines splits and trims the raw bytes and converts each line to UTF-8; module_tags
 * then takes the title and comment from the result. When there is no text to use, the title falls
 * back to the file's base name.
 */
#include "host/tags.h"

#include <iconv.h>

#include <algorithm>

namespace velda::host {

const char* velda_version() { return VELDA_PROGRAM_VERSION; }

std::string base_name(const std::string& path) {
  if (path == "-") return path;
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  // A dot in first place is kept, so ".song" stays whole while "a.b.mod" becomes "a.b".
  if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
  return name;
}

namespace {

// One line of description bytes (printable, code page 437 above 7Eh) as UTF-8.
std::string cp437_to_utf8(const std::string& bytes) {
  std::string out;
  bool ascii = std::all_of(bytes.begin(), bytes.end(), [](char c) { return uint8_t(c) < 0x80; });
  if (ascii) return bytes;
  iconv_t cd = iconv_open("UTF-8", "CP437");
  if (cd == iconv_t(-1)) {
    // Without a converter the ASCII bytes still pass and each other byte becomes a question mark.
    for (char c : bytes) out += uint8_t(c) < 0x80 ? c : '?';
    return out;
  }
  std::string in = bytes;
  // Four bytes of room per input byte is ample, as no UTF-8 character is longer; the unused tail
  // is cut off below.
  out.resize(in.size() * 4 + 4);
  char* ip = in.data();
  size_t il = in.size();
  char* op = out.data();
  size_t ol = out.size();
  while (il > 0) {
    // On failure iconv leaves ip at the byte it could not convert, so stepping over that one byte
    // lets the rest go on.
    if (iconv(cd, &ip, &il, &op, &ol) == size_t(-1)) {
      // A byte the table lacks: a question mark in its place.
      if (ol == 0) break;
      *op++ = '?';
      --ol;
      ++ip;
      --il;
    }
  }
  iconv_close(cd);
  out.resize(out.size() - ol);
  return out;
}

}  // namespace

std::vector<std::string> description_lines(const std::vector<uint8_t>& image) {
  std::vector<std::string> lines;
  if (image.size() < 18 || !(image[17] & 0x80)) return lines;
  size_t end = std::min<size_t>(image.size(), 0x10000);
  std::string line;
  auto close_line = [&] {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(cp437_to_utf8(line));
    line.clear();
  };
  for (size_t i = 18; i < end && image[i] != 0; ++i) {
    uint8_t c = image[i];
    if (c == '\r' || c == '\n') {
      close_line();
      // CR LF counts as one line end, so "a", CR LF, CR LF, "b" gives "a", an empty line and "b".
      if (c == '\r' && i + 1 < end && image[i + 1] == '\n') ++i;
    } else if (c >= 0x20 && c != 0x7F) {
      line += char(c);
    }
  }
  // The last line has no terminator to close it.
  close_line();
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
  return lines;
}

Tags module_tags(const std::vector<uint8_t>& image, const std::string& path) {
  Tags t;
  t.encoder = std::string("Velda ") + velda_version();
  std::vector<std::string> lines = description_lines(image);
  // A description of nothing but blanks also arrives here as no lines.
  if (lines.empty()) {
    if (path != "-") t.title = base_name(path);
    return t;
  }
  t.title = lines[0];
  // Blank lines between the title and the text below it are left out of the comment.
  size_t first = 1;
  while (first < lines.size() && lines[first].empty()) ++first;
  for (size_t i = first; i < lines.size(); ++i) t.comment += (i > first ? "\n" : "") + lines[i];
  return t;
}

Tags chip_log_tags(const output::ChipLog& log, const std::string& path) {
  Tags t;
  t.encoder = std::string("Velda ") + velda_version();
  // The log's title is used, even if empty, when the path is "-", since that names no file.
  t.title = !log.title.empty() || path == "-" ? log.title : base_name(path);
  return t;
}

void set_vgm_tags(output::ChipLog& log, const Tags& tags) {
  log.title = tags.title;
  log.notes = tags.comment;
  log.system = kVgmSystem;
  log.converter = tags.encoder;
}

}  // namespace velda::host

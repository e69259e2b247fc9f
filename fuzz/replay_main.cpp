// A main() for the fuzz targets without libFuzzer: runs every file given, and
// every file in every folder given, through LLVMFuzzerTestOneInput once.
// A failing check aborts, so the exit status tells.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static bool run_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot open\n", path.c_str());
    return false;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An exactly sized copy, so that reading past the end is caught.
  uint8_t* copy = new uint8_t[bytes.size() ? bytes.size() : 1];
  std::copy(bytes.begin(), bytes.end(), copy);
  LLVMFuzzerTestOneInput(copy, bytes.size());
  delete[] copy;
  return true;
}

int main(int argc, char** argv) {
  int files = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    struct stat st;
    if (stat(arg.c_str(), &st) != 0) {
      std::fprintf(stderr, "%s: not found\n", arg.c_str());
      ok = false;
      continue;
    }
    std::vector<std::string> paths;
    if (S_ISDIR(st.st_mode)) {
      if (DIR* d = opendir(arg.c_str())) {
        while (dirent* e = readdir(d)) {
          std::string p = arg + "/" + e->d_name;
          struct stat es;
          if (e->d_name[0] != '.' && stat(p.c_str(), &es) == 0 && S_ISREG(es.st_mode)) paths.push_back(p);
        }
        closedir(d);
      }
      std::sort(paths.begin(), paths.end());
    } else {
      paths.push_back(arg);
    }
    for (const std::string& p : paths) {
      ok = run_file(p) && ok;
      ++files;
    }
  }
  std::printf("replayed %d inputs\n", files);
  return ok ? 0 : 1;
}

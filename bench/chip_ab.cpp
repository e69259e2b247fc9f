// Two builds of the chip in one process, rendering chip_bench's dense stream
// in turn (A B, B A, A B, ...), so that both see the same state of a machine
// whose speed drifts: prints each side's best, and the median and quartiles
// of the per-round speed ratio B/A. Built by bench/chip_ab.sh.
//
//   chip_ab [chunk] [rounds] [tap]   (chunk: samples a call, default whole
//                                     stretches; rounds default 20; tap: 1
//                                     for the level tap)
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

double chip_ab_a(uint32_t chunk, bool tap, uint64_t* check);
double chip_ab_b(uint32_t chunk, bool tap, uint64_t* check);

int main(int argc, char** argv) {
  const uint32_t chunk = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : UINT32_MAX;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  const bool tap = argc > 3 && std::atoi(argv[3]) != 0;
  if (chunk == 0 || rounds < 1 || rounds > 10000) {
    std::fprintf(stderr, "usage: chip_ab [chunk >= 1] [rounds 1..10000] [tap 0|1]\n");
    return 2;
  }
  double best_a = 1e30, best_b = 1e30;
  uint64_t check_a = 0, check_b = 0;
  std::vector<double> ratio;
  for (int i = 0; i < rounds; ++i) {
    double a, b;
    if (i & 1) {
      b = chip_ab_b(chunk, tap, &check_b);
      a = chip_ab_a(chunk, tap, &check_a);
    } else {
      a = chip_ab_a(chunk, tap, &check_a);
      b = chip_ab_b(chunk, tap, &check_b);
    }
    best_a = std::min(best_a, a);
    best_b = std::min(best_b, b);
    ratio.push_back(a / b);
  }
  std::sort(ratio.begin(), ratio.end());
  const size_t n = ratio.size();
  std::printf("A %.0f x, B %.0f x real time (best of %d); speed B/A: median %.3f, quartiles %.3f-%.3f; %s\n",
              60 / best_a, 60 / best_b, rounds, ratio[n / 2], ratio[n / 4], ratio[(3 * n) / 4],
              check_a == check_b ? "same output" : "OUTPUT DIFFERS");
  return check_a == check_b ? 0 : 1;
}

// Times discovery over the profile roots given on the command line: one cold
// scan, then repeated warm scans. Prints the store counts it found (so the
// scans can be checked) and milliseconds per warm scan.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tbdrop/discover.h"

// Exits with 2 when no root is given, with 1 when a warm scan finds another number of profiles
// than the first scan, and with 0 otherwise.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: discover_bench ROOT [SCANS]\n");
    return 2;
  }
  const std::vector<std::string> roots = {argv[1]};
  // Text that is not a number becomes 0 here, which means no warm scans; the figures below then
  // print as 0 instead of dividing by zero.
  const int scans = argc > 2 ? std::atoi(argv[2]) : 50;
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };

  auto t0 = Clock::now();
  auto first = zc::tbdrop::DiscoverIn(roots, "", zc::tbdrop::LocalFolders::Skip);
  const double cold = ms(Clock::now() - t0);
  size_t stores = 0, excluded = 0, mbox = 0, maildir = 0;
  for (const auto& p : first) {
    for (const auto& s : p.Stores) {
      ++stores;
      // Each comparison adds 0 or 1. An entry of some other kind would raise only the total.
      excluded += s.Kind == zc::tbdrop::StoreKind::Excluded;
      mbox += s.Kind == zc::tbdrop::StoreKind::Mbox;
      maildir += s.Kind == zc::tbdrop::StoreKind::Maildir;
    }
  }

  std::vector<double> times;
  // CPU time covers the whole loop, while the steady clock times each scan, so a mean well above
  // the CPU figure points to waiting.
  const std::clock_t cpu0 = std::clock();
  for (int i = 0; i < scans; ++i) {
    auto t = Clock::now();
    auto again = zc::tbdrop::DiscoverIn(roots, "", zc::tbdrop::LocalFolders::Skip);
    times.push_back(ms(Clock::now() - t));
    // Only the number of profiles is compared, after the scan's time has been taken.
    if (again.size() != first.size()) return 1;
  }
  const double cpu_ms = 1000.0 * static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
  double sum = 0, best = times.empty() ? 0 : times[0], worst = 0;
  for (double t : times) {
    sum += t;
    best = t < best ? t : best;
    worst = t > worst ? t : worst;
  }
  std::printf("profiles %zu, entries %zu (mbox %zu, maildir %zu, excluded %zu)\n", first.size(), stores, mbox,
              maildir, excluded);
  std::printf(
      "first scan %.1f ms; %d warm scans: mean %.2f ms, best %.2f ms, worst %.2f ms; CPU %.2f ms per scan\n",
      cold, scans, times.empty() ? 0 : sum / times.size(), best, worst, scans > 0 ? cpu_ms / scans : 0);
  return 0;
}

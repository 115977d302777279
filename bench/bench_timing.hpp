#pragma once
// The median wall time of `rounds` runs of `f`, in milliseconds: one figure per
// side of a benchmark's ratio, robust against the odd slow run.
#include <algorithm>
#include <chrono>
#include <vector>

template <typename F>
double median_ms(int rounds, F&& f) {
  std::vector<double> runs;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    f();
    runs.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

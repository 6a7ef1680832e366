#pragma once
// Small statistics shared by the benchmark executables.

#include <algorithm>
#include <vector>

namespace gw::bench {

// The median (of an even count, the mean of the middle two); 0 when empty.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace gw::bench

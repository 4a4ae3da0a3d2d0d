// The median of a benchmark's rounds: the middle value (the upper one of an
// even count), 0 for none. Each side of a comparison reports its median so
// that one slow round on a busy machine does not decide the figure.
#pragma once

#include <algorithm>
#include <vector>

namespace tessera::bench {

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace tessera::bench

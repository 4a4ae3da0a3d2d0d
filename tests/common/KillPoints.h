// Seeded kill points for the tests that SIGKILL a child mid-write: the child
// reports each step it finished, and the test kills it once it has seen the
// chosen number of steps, so the kill lands at a point an event places, not
// a timer. The points come from a generator seeded with TESSERA_KILL_SEED
// when set, else a fixed seed, so a failure can be run again as it was; the
// seed belongs in the failure message (killSeedTrace()).
//
//   for (int steps : test::killPoints(5, 1, 200)) { ... read `steps` lines, kill ... }
//
// Thread-compatible: plain functions of the test's thread.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace tessera::test {

inline uint32_t killSeed() {
  const char* text = std::getenv("TESSERA_KILL_SEED");
  return text && *text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 20261213u;
}

inline std::string killSeedTrace() { return "kill points from TESSERA_KILL_SEED=" + std::to_string(killSeed()); }

// count points drawn uniformly from [low, high].
inline std::vector<int> killPoints(int count, int low, int high) {
  std::mt19937 generator(killSeed());
  std::uniform_int_distribution<int> draw(low, high);
  std::vector<int> points;
  for (int i = 0; i < count; ++i) points.push_back(draw(generator));
  return points;
}

}  // namespace tessera::test

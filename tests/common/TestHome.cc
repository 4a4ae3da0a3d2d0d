#include "tests/common/TestHome.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace tessera::test {
namespace {
std::string gHome;
}

std::string resetHome() {
  removeHome();
  std::string pattern = (std::filesystem::temp_directory_path() / "tessera-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary home");
  gHome = pattern;
  setenv("TESSERA_HOME", gHome.c_str(), 1);
  return gHome;
}

const std::string& homePath() { return gHome; }

void removeHome() {
  if (gHome.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(gHome, ignored);
  gHome.clear();
}

}  // namespace tessera::test

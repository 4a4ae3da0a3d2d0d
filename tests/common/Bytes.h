// Raw bytes from text and back, for tests that hand stores, payload parsers
// and servers data written as a string.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessera::test {

inline std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

inline std::string text(const std::vector<uint8_t>& data) { return {data.begin(), data.end()}; }

}  // namespace tessera::test

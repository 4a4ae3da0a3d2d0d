// Raw bytes from text and back, for tests that hand stores, payload parsers
// and servers data written as a string, and whole files read as either.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tessera::test {

inline std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

inline std::string text(const std::vector<uint8_t>& data) { return {data.begin(), data.end()}; }

// A whole file, empty when it cannot be read. Read in one go: a test
// program's own file runs to tens of megabytes, which a character at a time
// takes seconds to read under the sanitizers.
inline std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline std::vector<uint8_t> fileBytes(const std::string& path) { return bytes(fileText(path)); }

// Writes content as the whole file at path, making its folders first: a
// file planted in a home as an earlier run or its owner left it.
inline void plantFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace tessera::test

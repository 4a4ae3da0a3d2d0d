// Feeds arbitrary bytes to the record reader and hex-decodes every string it
// returns. The input's text (up to its first NUL) also goes through the
// writer as a plain and as a hex string: when it is UTF-8 both must read back
// unchanged, whatever quotes, backslashes or control characters it holds.
// fuzz-sources: crash/capture/CRSFile.cc crash/capture/CRSFileReader.cc
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "crash/capture/CRSFile.h"
#include "crash/capture/CRSFileReader.h"
#include "tests/fuzz/FuzzHome.h"

namespace {

void decodeStrings(const nlohmann::json& value) {
  if (value.is_string()) {
    tessera::CRSFileHexDecodeString(value.get_ref<const std::string&>());
  } else if (value.is_structured()) {
    for (const auto& item : value) decodeStrings(item);
  }
}

bool isUtf8(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0x0f];
  }
  return tessera::CRSFileHexDecodeString(hex).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string input = tessera::fuzz::scratchPath("input.crsrecord");
  static const std::string output = tessera::fuzz::scratchPath("output.crsrecord");
  if (FILE* file = std::fopen(input.c_str(), "wb")) {
    std::fwrite(data, 1, size, file);
    std::fclose(file);
  }
  if (auto sections = tessera::CRSFileReadSections(input.c_str(), false, nullptr)) {
    for (const auto& line : *sections) decodeStrings(line);
  }

  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string cString = text.substr(0, text.find('\0'));
  tessera::CRSFile file;
  if (!tessera::CRSFileInitWithPathMode(&file, output.c_str(), false, size % 2 == 0)) return 0;
  tessera::CRSFileWriteSectionStart(&file, "s");
  tessera::CRSFileWriteHashStart(&file);
  tessera::CRSFileWriteHashEntryString(&file, "plain", cString.c_str());
  tessera::CRSFileWriteHashEntryHexEncodedBytes(&file, "hex", text.data(), text.size());
  tessera::CRSFileWriteHashEnd(&file);
  tessera::CRSFileWriteSectionEnd(&file);
  tessera::CRSFileClose(&file);
  auto back = tessera::CRSFileReadSections(output.c_str(), false, nullptr);
  std::remove(input.c_str());
  std::remove(output.c_str());
  if (!back) __builtin_trap();
  // Text that is not UTF-8 cannot be a JSON string: the line is lost, as the
  // reader promises, and nothing more is asked of it.
  if (!isUtf8(text)) return 0;
  if (back->size() != 1) __builtin_trap();
  const nlohmann::json& section = (*back)[0]["s"];
  if (section["plain"] != cString) __builtin_trap();
  std::optional<std::string> decoded = tessera::CRSFileHexDecodeString(section["hex"].get<std::string>());
  if (!decoded || *decoded != text) __builtin_trap();
  return 0;
}

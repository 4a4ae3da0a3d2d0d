/*
 * Turns mangled C++ symbols into readable names: the prefix picks the path, and the block path
 * unwraps the inner name and sends it back through CRSDemangleSymbol.
 */
#include "crash/capture/CRSDemangle.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>

namespace tessera {

std::optional<std::string> CRSDemangleCppSymbol(const char* symbol) {
  if (symbol == nullptr) return std::nullopt;
  int status = 0;
  // Given no buffer, the demangler allocates the result with malloc, so it has to be released with
  // free.
  char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  if (demangled == nullptr) return std::nullopt;
  std::string result = status == 0 ? std::string(demangled) : std::string();
  std::free(demangled);
  if (status != 0) return std::nullopt;
  return result;
}

std::optional<std::string> CRSDemangleBlockInvokeCppSymbol(const char* symbol) {
  if (symbol == nullptr) return std::nullopt;
  std::string name(symbol);
  size_t marker = name.rfind("_block_invoke");
  if (marker == std::string::npos || marker < 5) return std::nullopt;
  // Drops the extra leading underscore and the suffix: "__ZN1a1bEv_block_invoke_2" has its marker
  // at 10, the inner name is "_ZN1a1bEv", and the result is "a::b()_block_invoke_2".
  std::string inner = name.substr(1, marker - 1);
  auto demangled = CRSDemangleSymbol(inner.c_str());
  if (!demangled) return std::nullopt;
  return *demangled + name.substr(marker);
}

std::optional<std::string> CRSDemangleSymbol(const char* symbol) {
  if (symbol == nullptr) return std::nullopt;
  if (std::strncmp(symbol, "_Z", 2) == 0) return CRSDemangleCppSymbol(symbol);
  if (std::strncmp(symbol, "__Z", 3) == 0) return CRSDemangleBlockInvokeCppSymbol(symbol);
  return std::nullopt;
}

}  // namespace tessera

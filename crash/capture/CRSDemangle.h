// CRSDemangle: C++ names as people read them, from the C++ runtime's
// demangler. The terminate handler names the type of an uncaught exception
// with it; symbolication at the next launch names frames with it.
//
// Thread-safety: any thread; normal running only (the demangler allocates).
#pragma once

#include <optional>
#include <string>

namespace tessera {

// "_Z..." demangled; "__Z..._block_invoke..." demangled with its suffix
// kept; nullopt for anything else or a name that does not demangle.
std::optional<std::string> CRSDemangleSymbol(const char* symbol);
// The C++ runtime's demangler; nullopt when it fails.
std::optional<std::string> CRSDemangleCppSymbol(const char* symbol);
std::optional<std::string> CRSDemangleBlockInvokeCppSymbol(const char* symbol);

}  // namespace tessera

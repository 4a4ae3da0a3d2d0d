// Paths: where the application's sandbox home and its bundle live. The
// system layer's Sandbox and Bundle build on these; user defaults use them
// to find their files.
//
// Thread-safety: every function may be called from any thread. The
// environment is read on every call, so a test that points TESSERA_HOME at a
// fresh folder is followed at once.
#pragma once

#include <string>

namespace tessera::foundation {

// $TESSERA_HOME when set and not empty; else $XDG_DATA_HOME/tessera; else
// $HOME/.local/share/tessera. Not created by this call.
std::string homeDirectoryPath();

// <home>/Library/Preferences, created when missing.
std::string preferencesDirectoryPath();

// The application bundle's folder: "resources" beside the running program
// when that folder exists; else $TESSERA_BUNDLE when set; else the source
// tree's resources folder the build names.
std::string mainBundlePath();

}  // namespace tessera::foundation

// Sandbox: the application's home folder and its standard subfolders.
//
// The home is $TESSERA_HOME when set (read on every call: each test points
// it at a fresh folder), else $XDG_DATA_HOME/tessera, else
// ~/.local/share/tessera (the user's home from $HOME or the password
// database). Library and everything below it is the user's alone (0700). Each subfolder function creates its folder (with
// any missing parents) before returning its path; the path is returned even
// when it cannot be created, and the caller's own file operation then
// reports the failure.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <optional>
#include <string>

namespace tessera::system {

// One line that names the home folder (as TESSERA_HOME when that set it) and
// says why the application cannot keep its files there: it is not a folder,
// cannot be created, or this process cannot create files in it; or that no
// home can be found at all (no HOME, no home in the password database).
// None when it serves. Creates the home when missing, and a probe file it removes.
std::optional<std::string> homeDirectoryProblem();

// The home folder (created when missing).
std::string homeDirectory();
// <home>/Documents
std::string documentsDirectory();
// <home>/Library
std::string libraryDirectory();
// <home>/Library/Caches
std::string cachesDirectory();
// <home>/Library/Application Support
std::string applicationSupportDirectory();
// <home>/Library/Preferences
std::string preferencesDirectory();
// <home>/tmp
std::string temporaryDirectory();

}  // namespace tessera::system

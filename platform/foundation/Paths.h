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

// The user's own home folder: $HOME when set and not empty, else the home of
// this user's entry in the password database; empty when neither names one
// (never a shared folder such as /tmp in its place).
std::string userHomeDirectoryPath();

// $TESSERA_HOME when set and not empty; else $XDG_DATA_HOME/tessera; else
// <user home>/.local/share/tessera; empty when there is no user home. Not
// created by this call.
std::string homeDirectoryPath();

// <home>/Library, created when missing and kept 0700 (or tighter): it holds
// the databases, defaults and report files that carry identifiers, so no
// other user may enter it, also when an earlier version left it open.
// Empty when there is no home.
std::string libraryDirectoryPath();

// <home>/Library/Preferences, created when missing.
std::string preferencesDirectoryPath();

// The application bundle's folder: "resources" beside the running program
// when that folder exists; else $TESSERA_BUNDLE when set; else the source
// tree's resources folder the build names.
std::string mainBundlePath();

}  // namespace tessera::foundation

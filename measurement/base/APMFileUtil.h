// The measurement engine's file locations and file operations: preference
// files of named suites, the engine's own files under Application
// Support/Revavi/Measurement, deleting files and keeping files out of
// backups.
//
// Thread-safety: plain functions; callable from any thread.
#pragma once

#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/OwnFiles.h"

namespace tessera {

// The extended attribute that tells backup tools to skip a file, and the
// value that does so.
inline constexpr const char* kAPMBackupAttributeName = foundation::kBackupExclusionAttributeName;
inline constexpr const char* kAPMBackupAttributeValue = foundation::kBackupExclusionAttributeValue;

// <home>/Library/Preferences/<name>.plist; "" for an empty name, or (with
// monitor code 19000) when the folder cannot be found.
std::string APMPreferencesPlistPath(const std::string& name);
// <home>/Library/Application Support/Revavi/Measurement/<name>; "" for an
// empty name, or (with monitor code 19001) when the folder cannot be found.
std::string APMApplicationSupportPath(const std::string& name);
// Removes the engine's file at path when `own` names it, as the one removal
// step does (foundation::removeOwnFile: a regular file unlinked, never a
// link, a folder or another name); an empty path fails with code 1
// "Received empty path for deleting file", a failed removal with the file
// manager's error, anything else there with kFileWriteError naming it.
bool APMDeleteFile(const std::string& path, const foundation::OwnNames& own, foundation::Error* error);
// Marks the file as excluded from backups (kAPMBackupAttributeName set to
// kAPMBackupAttributeValue) through the file manager; its error on failure.
bool APMExcludeFromBackup(const std::string& path, foundation::Error* error);

}  // namespace tessera

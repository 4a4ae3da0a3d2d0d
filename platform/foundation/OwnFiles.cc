#include "platform/foundation/OwnFiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/StatePlace.h"
#include "platform/foundation/internal/FileError.h"

namespace tessera::foundation {
namespace {

bool isNoSuchFile(const Error& error) {
  const auto& underlying = error.underlyingError();
  return error.code() == kFileNoSuchFileError || (underlying && underlying->code() == ENOENT);
}

// What the attributes say stands there, in the words of every line about a
// store's places.
std::string describe(const FileAttributes& attributes) {
  mode_t type = S_IFREG;
  if (attributes.isSymbolicLink) {
    type = S_IFLNK;
  } else if (attributes.isDirectory) {
    type = S_IFDIR;
  } else if (!attributes.isRegularFile) {
    type = S_IFIFO;  // a FIFO, a socket or a device: none is a store's file
  }
  return describeItem(type, attributes.size);
}

// What stands at path, never followed; nothing (removal.result set) when
// nothing does, or when it cannot be looked at (kFailed).
std::optional<FileAttributes> lookAt(FileManager& files, const std::string& path, Removal& removal) {
  removal.path = path;
  Error error;
  std::optional<FileAttributes> attributes = files.attributesOfItem(path, &error);
  if (!attributes && !isNoSuchFile(error)) {
    removal.result = RemovalResult::kFailed;
    removal.error = error;
  }
  return attributes;
}

bool isOwnFile(const FileAttributes& attributes, std::string_view name, const OwnNames& own) {
  return attributes.isRegularFile && !attributes.isSymbolicLink && own.names(name);
}

}  // namespace

OwnNames::OwnNames(std::string owner) : owner_(std::move(owner)) {}

OwnNames& OwnNames::named(std::string name) {
  exact_.push_back(std::move(name));
  return *this;
}

OwnNames& OwnNames::pattern(std::string prefix, std::string suffix) {
  patterns_.push_back({std::move(prefix), std::move(suffix)});
  return *this;
}

OwnNames& OwnNames::parsedBy(std::function<bool(std::string_view)> accepts) {
  parsers_.push_back(std::move(accepts));
  return *this;
}

OwnNames& OwnNames::withTemporaries() {
  temporaries_ = true;
  return *this;
}

bool OwnNames::namesExactly(std::string_view name) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return false;
  for (const std::string& exact : exact_) {
    if (name == exact) return true;
  }
  for (const Pattern& pattern : patterns_) {
    if (name.size() > pattern.prefix.size() + pattern.suffix.size() && name.starts_with(pattern.prefix) &&
        name.ends_with(pattern.suffix)) {
      return true;
    }
  }
  for (const auto& accepts : parsers_) {
    if (accepts(name)) return true;
  }
  return false;
}

bool OwnNames::names(std::string_view name) const {
  if (namesExactly(name)) return true;
  if (!temporaries_) return false;
  const std::string target = atomicWriteTargetName(name);
  return !target.empty() && namesExactly(target);
}

std::string Removal::keptList() const {
  std::string list;
  for (const std::string& entry : kept) list += (list.empty() ? "" : ", ") + entry;
  return list;
}

Removal removeOwnFile(FileManager& files, const std::string& path, const OwnNames& own) {
  Removal removal;
  const std::optional<FileAttributes> attributes = lookAt(files, path, removal);
  if (!attributes) return removal;
  if (!isOwnFile(*attributes, lastPathComponent(path), own)) {
    removal.result = RemovalResult::kNotOwn;
    removal.found = describe(*attributes);
    return removal;
  }
  // One entry, never what a folder holds: a folder that took the file's
  // place meanwhile fails the unlink and stays whole.
  Error error;
  if (files.removeEntry(path, &error)) {
    removal.result = RemovalResult::kRemoved;
  } else if (!isNoSuchFile(error)) {
    removal.result = RemovalResult::kFailed;
    removal.error = error;
  }
  return removal;
}

Removal removeOwnFolder(FileManager& files, const std::string& path, const OwnNames& folder,
                        const OwnNames& entries) {
  Removal removal;
  const std::optional<FileAttributes> attributes = lookAt(files, path, removal);
  if (!attributes) return removal;
  if (!attributes->isDirectory || attributes->isSymbolicLink || !folder.names(lastPathComponent(path))) {
    removal.result = RemovalResult::kNotOwn;
    removal.found = describe(*attributes);
    return removal;
  }
  Error error;
  const std::optional<std::vector<std::string>> names = files.contentsOfDirectory(path, &error);
  if (!names) {
    removal.result = isNoSuchFile(error) ? RemovalResult::kNothingThere : RemovalResult::kFailed;
    if (removal.result == RemovalResult::kFailed) removal.error = error;
    return removal;
  }
  // What the one listing saw, each as the item it was: its inode, and when
  // it last changed (a file made after another was removed may get its
  // inode number).
  struct Seen {
    std::string name;
    uint64_t inode;
    Date changed;
  };
  std::vector<Seen> own;
  for (const std::string& name : *names) {
    const std::string entry = appendingPathComponent(path, name);
    const std::optional<FileAttributes> found = files.attributesOfItem(entry);
    if (!found) continue;  // gone meanwhile
    if (isOwnFile(*found, name, entries)) {
      own.push_back({name, found->inode, found->statusChangeDate});
    } else {
      removal.kept.push_back(name + " (" + describe(*found) + ")");
    }
  }
  internal::reportOwnFolderListed(path);
  for (const Seen& seen : own) {
    const std::string& name = seen.name;
    const std::string entry = appendingPathComponent(path, name);
    const std::optional<FileAttributes> now = files.attributesOfItem(entry);
    if (!now) continue;
    // Replaced under the same name since the listing: not what was judged.
    if (now->inode != seen.inode || now->statusChangeDate != seen.changed || !isOwnFile(*now, name, entries)) {
      removal.kept.push_back(name + " (" + describe(*now) + ", put there as the folder was removed)");
      continue;
    }
    Error failed;
    if (!files.removeEntry(entry, &failed) && !isNoSuchFile(failed)) {
      removal.result = RemovalResult::kFailed;
      removal.error = failed;
      return removal;
    }
  }
  if (!removal.kept.empty()) {
    removal.result = RemovalResult::kNotOwn;
    removal.found = "a folder holding what " + entries.owner() + " does not make";
    return removal;
  }
  // rmdir: what arrived after the listing keeps the folder.
  if (files.removeEntry(path, &error)) {
    removal.result = RemovalResult::kRemoved;
  } else if (isNoSuchFile(error)) {
    removal.result = RemovalResult::kNothingThere;
  } else if (error.underlyingError() && error.underlyingError()->code() == ENOTEMPTY) {
    removal.result = RemovalResult::kNotOwn;
    removal.found = "a folder holding what arrived as it was removed";
  } else {
    removal.result = RemovalResult::kFailed;
    removal.error = error;
  }
  return removal;
}

std::string notOwnReason(const OwnNames& own) { return "its name is not one " + own.owner() + " gives"; }

PlaceClearing removeOwnFileOrClear(FileManager& files, const std::string& path, const OwnNames& own) {
  PlaceClearing cleared = clearStatePlace(files, path, PlaceBelongs::kFile);
  if (cleared.changedThePlace()) return cleared;
  const Removal removal = removeOwnFile(files, path, own);
  switch (removal.result) {
    case RemovalResult::kRemoved: cleared.result = PlaceOutcome::kRemoved; break;
    case RemovalResult::kNothingThere: cleared.result = PlaceOutcome::kNothingThere; break;
    case RemovalResult::kNotOwn:
      cleared.result = PlaceOutcome::kLeft;
      cleared.found = removal.found;
      cleared.failure = notOwnReason(own);
      break;
    case RemovalResult::kFailed:
      cleared.result = PlaceOutcome::kLeft;
      cleared.error = removal.error;
      cleared.failure = removal.error.description();
      break;
  }
  return cleared;
}

}  // namespace tessera::foundation

/*
 * Deletes files and folders only when a store's naming rules say they are its own. An OwnNames
 * holds those rules, each with the content expected under the name; the removal functions hold an
 * item's type and name against them, and for the temporary of an atomic write also its link count,
 * size and first bytes. An item that fails a check stays in place, and the Removal says what was
 * found. Folders are emptied entry by entry and removed last, so foreign content keeps its folder.
 */
#include "platform/foundation/OwnFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "platform/base/Log.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/StatePlace.h"
#include "platform/foundation/internal/FileError.h"

namespace tessera::foundation {
namespace {

bool isNoSuchFile(const Error& error) {
  // The error may carry the file manager's own code or wrap the system's ENOENT; both count as the
  // item being gone.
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
  // An absent item leaves removal.result at its initial value, which the callers return unchanged.
  if (!attributes && !isNoSuchFile(error)) {
    removal.result = RemovalResult::kFailed;
    removal.error = error;
  }
  return attributes;
}

bool isOwnFile(const FileAttributes& attributes, std::string_view name, const OwnNames& own) {
  // The name alone is not enough: a folder or a link that bears one of the store's names is not
  // its file.
  return attributes.isRegularFile && !attributes.isSymbolicLink && own.names(name);
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Up to `length` first bytes of the regular file at path, never through a
// link and never waiting on a FIFO; a read, not a step of the file manager.
std::optional<std::string> readHead(const std::string& path, size_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string head(length, '\0');
  size_t got = 0;
  // One read may return fewer bytes than asked for, so the loop goes on until length is reached or
  // the file ends. An interrupted read is repeated; another error ends the loop with the bytes
  // read so far.
  while (got < length) {
    const ssize_t n = ::read(fd, head.data() + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  head.resize(got);
  return head;
}

}  // namespace

bool NamePart::matches(std::string_view text) const {
  // Both bounds are inclusive, and they count bytes.
  if (text.size() < shortest || text.size() > longest) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    bool fits = false;
    switch (alphabet) {
      case NameAlphabet::kAlphanumeric: fits = std::isalnum(static_cast<unsigned char>(c)) != 0; break;
      case NameAlphabet::kDigits: fits = c >= '0' && c <= '9'; break;
      case NameAlphabet::kLowerHex: fits = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); break;
      // Hyphens stand at 8, 13, 18 and 23, which splits the text into groups of 8, 4, 4, 4 and 12
      // hex digits of either case.
      case NameAlphabet::kUuid: fits = (i == 8 || i == 13 || i == 18 || i == 23) ? c == '-' : isHex(c); break;
    }
    if (!fits) return false;
  }
  // The loop checks only the characters that are there, so "1234" gets through it as a UUID; the
  // length of 36 is what refuses it.
  return alphabet != NameAlphabet::kUuid || text.size() == 36;
}

namespace {

// Whether head holds, from offset, as much of the signature as it reaches:
// a file cut short holds the part of it that was written.
bool startsAs(std::string_view head, size_t offset, std::string_view signature) {
  // Compares only where head and signature overlap. With offset 4, a signature of 4 bytes and a
  // head of 6, two bytes are compared; a head that ends before the offset matches without a
  // comparison.
  for (size_t i = 0; i < signature.size() && offset + i < head.size(); ++i) {
    if (head[offset + i] != signature[i]) return false;
  }
  return true;
}

}  // namespace

bool OwnContent::mayBe(std::string_view head, uint64_t size) const {
  if (size > largest) return false;
  // An empty signature matches every head, so an empty otherSignature has to be skipped or it
  // would make each file acceptable.
  return startsAs(head, offset, signature) || (!otherSignature.empty() && startsAs(head, offset, otherSignature));
}

OwnNames::OwnNames(std::string owner) : owner_(std::move(owner)) {}

OwnNames& OwnNames::named(std::string name, OwnContent content) {
  exact_.emplace_back(std::move(name), std::move(content));
  return *this;
}

OwnNames& OwnNames::shaped(std::string prefix, NamePart drawn, std::string suffix, OwnContent content) {
  shapes_.push_back({std::move(prefix), drawn, std::move(suffix), std::move(content)});
  return *this;
}

OwnNames& OwnNames::parsedBy(std::function<bool(std::string_view)> accepts, OwnContent content) {
  parsers_.emplace_back(std::move(accepts), std::move(content));
  return *this;
}

OwnNames& OwnNames::withTemporaries() {
  temporaries_ = true;
  return *this;
}

// The declaration that names `name` itself (not as a temporary): its
// content, or nullptr when none does.
const OwnContent* OwnNames::declaredContent(std::string_view name) const {
  // Only a single path component can be a store's name. Checking this first keeps such names from
  // the parsers as well, whose own rules may be looser.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return nullptr;
  // Exact names come first, then shapes, then parsers, each in the order declared. The first hit
  // decides the content, so an exact name can carry other content than a shape that also fits it.
  for (const auto& [exact, content] : exact_) {
    if (name == exact) return &content;
  }
  for (const Shape& shape : shapes_) {
    // The length test keeps prefix and suffix from overlapping. With prefix "ab" and suffix "ba",
    // the name "aba" passes both text tests, but 3 is less than 4; without the test, the length
    // given to substr would wrap below zero.
    if (name.size() >= shape.prefix.size() + shape.suffix.size() && name.starts_with(shape.prefix) &&
        name.ends_with(shape.suffix) &&
        shape.drawn.matches(name.substr(shape.prefix.size(), name.size() - shape.prefix.size() - shape.suffix.size()))) {
      return &shape.content;
    }
  }
  for (const auto& [accepts, content] : parsers_) {
    if (accepts(name)) return &content;
  }
  return nullptr;
}

bool OwnNames::isTemporary(std::string_view name) const {
  // A name declared in its own right is never a temporary, even if it also looks like one, so
  // removeOwnFile() does not put it through the stricter checks.
  if (!temporaries_ || declaredContent(name)) return false;
  const std::string target = atomicWriteTargetName(name);
  return !target.empty() && declaredContent(target) != nullptr;
}

bool OwnNames::names(std::string_view name) const { return declaredContent(name) != nullptr || isTemporary(name); }

OwnContent OwnNames::contentOf(std::string_view name) const {
  if (const OwnContent* content = declaredContent(name)) return *content;
  // The pointer cannot be null here: isTemporary() has just found a declaration for the same
  // target name. A temporary is thus judged by the content of the file it was to become.
  if (isTemporary(name)) return *declaredContent(atomicWriteTargetName(name));
  return {};
}

// Returns the reason against the file in words, or an empty string when nothing speaks against it.
// Link count and size come from attributes already at hand, so the file is opened only when they
// raise no objection.
std::string notLeftByTheStore(const std::string& path, const FileAttributes& attributes, const OwnNames& own) {
  if (attributes.linkCount > 1) {
    return "it has " + std::to_string(attributes.linkCount) + " names, and a write's temporary has one";
  }
  const OwnContent content = own.contentOf(lastPathComponent(path));
  if (attributes.size > content.largest) {
    return "it is larger than the " + std::to_string(content.largest) + " bytes written there";
  }
  // Without a signature there is nothing to compare, and an empty file may be a write that ended
  // before its first byte.
  if (content.signature.empty() || attributes.size == 0) return "";
  // Only the first bytes: the signature's, or all of a file cut short.
  const std::optional<std::string> start =
      readHead(path, content.offset + std::max(content.signature.size(), content.otherSignature.size()));
  if (!start) return "its first bytes cannot be read";
  // The head may be shorter than the signature; mayBe() then compares just the part that was
  // written.
  if (!content.mayBe(*start, attributes.size)) return "it does not start as the file it would become";
  return "";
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
  const std::string name = lastPathComponent(path);
  if (!isOwnFile(*attributes, name, own)) {
    removal.result = RemovalResult::kNotOwn;
    removal.found = describe(*attributes);
    return removal;
  }
  // A temporary is the store's only when its write may have left it.
  if (own.isTemporary(name)) {
    if (const std::string against = notLeftByTheStore(path, *attributes, own); !against.empty()) {
      removal.result = RemovalResult::kNotOwn;
      removal.found = describe(*attributes) + ": " + against;
      return removal;
    }
  }
  // Noted before the unlink, so it is set even when the removal then fails.
  removal.size = attributes->size;
  // One entry, never what a folder holds: a folder that took the file's
  // place meanwhile fails the unlink and stays whole.
  Error error;
  // If the file vanished after lookAt(), neither branch runs and the result is the same as for a
  // file that was never there.
  if (files.removeEntry(path, &error)) {
    removal.result = RemovalResult::kRemoved;
  } else if (!isNoSuchFile(error)) {
    removal.result = RemovalResult::kFailed;
    removal.error = error;
  }
  return removal;
}

// The folder's own name is judged by `folder`, what it holds by `entries`. The work goes in
// passes: list and judge every entry, remove the store's own, then remove the folder if nothing
// was kept. Own files are therefore gone even when a foreign entry makes the result kNotOwn.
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
    // An entry that cannot be looked at is passed over as well. If it is in fact still there, the
    // rmdir at the end fails on it and the folder stays.
    const std::optional<FileAttributes> found = files.attributesOfItem(entry);
    if (!found) continue;  // gone meanwhile
    // A temporary its write cannot have left is not the store's either.
    const std::string against =
        isOwnFile(*found, name, entries) && entries.isTemporary(name) ? notLeftByTheStore(entry, *found, entries) : "";
    if (isOwnFile(*found, name, entries) && against.empty()) {
      own.push_back({name, found->inode, found->statusChangeDate});
    } else {
      removal.kept.push_back(name + " (" + describe(*found) + (against.empty() ? "" : ": " + against) + ")");
    }
  }
  internal::reportOwnFolderListed(path);
  for (const Seen& seen : own) {
    const std::string& name = seen.name;
    const std::string entry = appendingPathComponent(path, name);
    // Looked up again just before its removal, because the folder may have changed while earlier
    // entries were being removed.
    const std::optional<FileAttributes> now = files.attributesOfItem(entry);
    if (!now) continue;
    // Replaced under the same name since the listing: not what was judged.
    if (now->inode != seen.inode || now->statusChangeDate != seen.changed || !isOwnFile(*now, name, entries)) {
      removal.kept.push_back(name + " (" + describe(*now) + ", put there as the folder was removed)");
      continue;
    }
    Error failed;
    // An entry that vanished by itself counts as done. Another failure stops here: entries already
    // removed stay removed, and the rest are not touched.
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

// An empty target takes the temporaries of all the store's files; otherwise only those whose
// atomicWriteTargetName() equals target. A folder that cannot be listed counts as empty. A
// temporary that disappears before its turn is not logged.
void removeKilledWritesTemporaries(FileManager& files, const std::string& path, const OwnNames& own,
                                   std::string_view target) {
  for (const std::string& name : files.contentsOfDirectory(path).value_or(std::vector<std::string>())) {
    if (!own.isTemporary(name) || (!target.empty() && atomicWriteTargetName(name) != target)) continue;
    const Removal removal = removeOwnFile(files, appendingPathComponent(path, name), own);
    if (removal.result == RemovalResult::kRemoved) {
      base::Log::writef(base::LogLevel::Notice, "Removed an unfinished write of %s: %s (%llu bytes)",
                        own.owner().c_str(), removal.path.c_str(), static_cast<unsigned long long>(removal.size));
    } else if (removal.result == RemovalResult::kNotOwn) {
      base::Log::writef(base::LogLevel::Notice, "Kept %s, named like an unfinished write of %s: %s",
                        removal.path.c_str(), own.owner().c_str(), removal.found.c_str());
    } else if (removal.result == RemovalResult::kFailed) {
      base::Log::writef(base::LogLevel::Warning, "Could not remove an unfinished write of %s: %s: %s",
                        own.owner().c_str(), removal.path.c_str(), removal.error.description().c_str());
    }
  }
}

std::string notOwnReason(const OwnNames& own) { return "its name is not one " + own.owner() + " gives"; }

PlaceClearing removeOwnFileOrClear(FileManager& files, const std::string& path, const OwnNames& own) {
  PlaceClearing cleared = clearStatePlace(files, path, PlaceBelongs::kFile);
  // The name rules are consulted only if clearStatePlace() left the place as it was; otherwise its
  // own outcome stands.
  if (cleared.changedThePlace()) return cleared;
  const Removal removal = removeOwnFile(files, path, own);
  // Translates the removal into the terms of a place. A foreign file and a failed removal both end
  // as kLeft: the first fills found with what stands there, the second passes on the error and its
  // description.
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

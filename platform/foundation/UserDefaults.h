// UserDefaults: persistent key-value preferences, one store per suite.
//
// The standard suite is named after the bundle identifier (Info.plist
// "CFBundleIdentifier", "tessera" when there is none); other suites are named
// by their callers. Each suite is the binary property list
// <home>/Library/Preferences/<suite>.plist. Every write updates memory and
// then rewrites the file atomically (temporary file, fsync, rename), so a
// crash never leaves a half-written file and another process that starts
// later sees every completed write. A writer that changes values many times
// a second may instead leave the file to a later synchronize()
// (Persist::Later); synchronizeAll() writes every such change at an orderly
// quit. A link in the file's place to a regular file of at most
// kUserDefaultsMaximumLength bytes that holds a dictionary (preferences kept
// in a dotfiles folder) is read and written through, and stays a link. What
// else stands there is put out of the way with one line naming it, and the
// suite starts empty: a file too large, or one that is not a dictionary, is
// moved aside to "<file>.moved-aside-<n>", never overwritten; so is a folder; a FIFO,
// a device, or a link that leads to no such file is removed (never its
// target). No FIFO is waited on. When a write to disk fails the change stays
// in memory and synchronize() tries again.
//
// All UserDefaults objects for the same suite and home folder share one
// state. The home folder is looked up on every standard()/suite() call, so a
// test that moves TESSERA_HOME gets fresh stores.
//
// Stored values are property-list values: string, number, data, date, array
// or dictionary (no null anywhere inside). Keys are non-empty strings.
// Registered defaults answer reads for keys that hold no stored value; they
// are never written to disk.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace tessera::foundation {

// The most a suite's file is read with: far above the few keys a suite
// holds, so only a damaged or planted file is refused.
inline constexpr uint64_t kUserDefaultsMaximumLength = uint64_t{4} << 20;

class OwnNames;
// What the suites make in the preferences folder, all they ever remove: a
// suite's file, "<suite>.plist" (a binary property list of at most
// kUserDefaultsMaximumLength bytes), and the temporaries of its writes.
const OwnNames& preferencesFiles();

class UserDefaults {
 public:
  // When a change reaches the file: before the write returns, or at the
  // suite's next synchronize() (its owner schedules one).
  enum class Persist { Now, Later };

  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // The application's own preferences.
  static std::shared_ptr<UserDefaults> standard();
  // The preferences of a named suite; an empty name gives standard().
  static std::shared_ptr<UserDefaults> suite(const std::string& name);
  // The name of the standard suite: the bundle identifier or "tessera".
  static std::string standardSuiteName();

  // The suite's name (for standard(), the bundle identifier).
  const std::string& suiteName() const;
  // The suite's file.
  const std::string& filePath() const;

  // The stored value, else the registered default, else null.
  Value objectForKey(std::string_view key) const;
  // A string as it is, a number as its text (integers without a fraction);
  // nullopt for other kinds or no value.
  std::optional<std::string> stringForKey(std::string_view key) const;
  // Numbers and numeric strings converted as Value does; 0 / false otherwise.
  bool boolForKey(std::string_view key) const;
  int64_t integerForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  float floatForKey(std::string_view key) const;
  // The value when it has the kind, nullopt otherwise.
  std::optional<Value::Data> dataForKey(std::string_view key) const;
  std::optional<Value::Array> arrayForKey(std::string_view key) const;
  std::optional<Value::Dictionary> dictionaryForKey(std::string_view key) const;

  // Stores value under key; a null value removes the key. Returns false and
  // stores nothing for an empty key, a value that is not a property-list
  // value, a suite whose file exists but cannot be read (its values would
  // be lost), or a value that would take the suite's file past
  // kUserDefaultsMaximumLength (said in a line: the next launch could not
  // read it back). With Persist::Now the file is rewritten before this
  // returns.
  bool setObject(const Value& value, std::string_view key, Persist persist = Persist::Now);
  // Whether setObject() takes `value` (a property-list value), so that a
  // caller can tell a refused value from a suite that cannot be used.
  static bool isStorable(const Value& value);
  bool setBool(bool value, std::string_view key) { return setObject(Value(value), key); }
  bool setInteger(int64_t value, std::string_view key) { return setObject(Value(value), key); }
  bool setDouble(double value, std::string_view key) { return setObject(Value(value), key); }
  bool setFloat(float value, std::string_view key) { return setObject(Value(value), key); }
  void removeObject(std::string_view key);

  // Adds defaults (merged over earlier registrations) for this suite, in
  // memory only, for this process.
  void registerDefaults(const Value::Dictionary& defaults);
  // Registered defaults overlaid with the stored values.
  Value::Dictionary dictionaryRepresentation() const;
  // The stored values only, without registered defaults.
  Value::Dictionary persistentDomain() const;
  // Removes every stored value of the suite and its file (a file reached
  // through a link is emptied instead, and the link kept).
  void removePersistentDomain();

  // Writes the changes the file lacks (left for later, or that an earlier
  // write could not put on disk). True when the file holds every change.
  bool synchronize();
  // synchronize() for every suite of the process; false when one failed.
  static bool synchronizeAll();

  // Forgets every suite's in-memory state (stored values and registered
  // defaults), as a new process would: the next read loads the file again.
  // Objects handed out earlier keep working on their old state.
  static void resetForTesting();

  struct Domain;

 private:
  explicit UserDefaults(std::shared_ptr<Domain> domain);
  std::shared_ptr<Domain> domain_;
};

}  // namespace tessera::foundation

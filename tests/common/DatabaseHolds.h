// A whole database that a store cannot use for the moment, as a second
// process leaves it: locked by another connection's exclusive transaction,
// busy with another writer while the store has to write (a table of its
// missing), or read-only (its header says so, which holds for root too). A
// store must leave such a file where it is, as it is.
//
//   for (const test::DatabaseHoldCase& c : test::kDatabaseHoldCases) {
//     SCOPED_TRACE(c.name);
//     const std::string before = test::fileContent(path);
//     {
//       test::HeldDatabase held(path, c, "some_table");
//       ... open the store: one line, nothing moved aside, the service runs ...
//     }
//     EXPECT_EQ(test::fileContent(path), before);
//   }
//
// Thread-compatible: used from the test's main thread.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/foundation/FileManager.h"

namespace tessera::test {

enum class DatabaseHold {
  kLocked,    // another connection's BEGIN EXCLUSIVE: not even read
  kBusy,      // another writer's BEGIN IMMEDIATE, and the store must write
  kReadOnly,  // the header's write version is 3: SQLite only reads it
};

struct DatabaseHoldCase {
  DatabaseHold kind;
  const char* name;
  // SQLite's reason, as a store's line gives it.
  const char* reason;
};

inline constexpr DatabaseHoldCase kDatabaseHoldCases[] = {
    {DatabaseHold::kLocked, "locked", "database is locked"},
    {DatabaseHold::kBusy, "busy", "database is locked"},
    {DatabaseHold::kReadOnly, "read-only", "attempt to write a readonly database"},
};

// Holds the database at path as the case says until destroyed, then lets it
// go (a read-only one is writable again). For kBusy and kReadOnly the table
// `missing` is dropped first, so that the store's open has to write.
class HeldDatabase {
 public:
  HeldDatabase(const std::string& path, const DatabaseHoldCase& c, const std::string& missing)
      : path_(path), kind_(c.kind) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << path;
    if (kind_ != DatabaseHold::kLocked) run("DROP TABLE IF EXISTS \"" + missing + "\"");
    switch (kind_) {
      case DatabaseHold::kLocked:
        run("BEGIN EXCLUSIVE");
        break;
      case DatabaseHold::kBusy:
        run("BEGIN IMMEDIATE");
        break;
      case DatabaseHold::kReadOnly:
        sqlite3_close_v2(db_);
        db_ = nullptr;
        setWriteVersion(3);
        break;
    }
  }
  ~HeldDatabase() {
    if (db_) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close_v2(db_);
    }
    if (kind_ == DatabaseHold::kReadOnly) setWriteVersion(1);
  }
  HeldDatabase(const HeldDatabase&) = delete;
  HeldDatabase& operator=(const HeldDatabase&) = delete;

 private:
  void run(const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
  }
  // Byte 18 of the header: the file format's write version.
  void setWriteVersion(char version) {
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(18);
    file.put(version);
  }

  std::string path_;
  DatabaseHold kind_;
  sqlite3* db_ = nullptr;
};

// Installed as the process's file manager for its lifetime: the real one,
// except that another process makes the file at `path` (`make` does) right
// after the store has looked for it and found nothing. A store makes the
// database's folder only then, between its look and its open, so the file
// is made as the store makes the folder. The folder is made first here,
// so the store's look is what calls for it.
class FileMadeAfterTheLook : public foundation::FileManager {
 public:
  static std::shared_ptr<FileMadeAfterTheLook> install(std::string path, std::function<void(const std::string&)> make) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    auto files = std::make_shared<FileMadeAfterTheLook>(std::move(path), std::move(make));
    files->previous_ = foundation::FileManager::setDefaultManagerForTesting(files);
    return files;
  }
  FileMadeAfterTheLook(std::string path, std::function<void(const std::string&)> make)
      : path_(std::move(path)), make_(std::move(make)) {}
  // Puts back the manager it replaced.
  void uninstall() { foundation::FileManager::setDefaultManagerForTesting(previous_); }
  bool made() const { return made_; }

  bool createDirectory(const std::string& path, bool withIntermediates, foundation::Error* error) override {
    const bool done = foundation::FileManager::createDirectory(path, withIntermediates, error);
    if (!made_ && path == std::filesystem::path(path_).parent_path().string()) {
      made_ = true;
      make_(path_);
    }
    return done;
  }

 private:
  std::string path_;
  std::function<void(const std::string&)> make_;
  std::shared_ptr<foundation::FileManager> previous_;
  bool made_ = false;
};

}  // namespace tessera::test

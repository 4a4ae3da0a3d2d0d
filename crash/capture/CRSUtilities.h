// CRSUtilities: the crash reporter's helpers for normal running (not for a
// signal handler) that the set-up, the terminate handler and user logging
// share with the next launch: the four application-log wrappers, the SDK's
// name and version, the removal of its own files and symbol lookup. The next
// launch's own helpers (digests, UUID texts, timing, delayed work) are in
// crash/report/CRSReportUtilities.h.
//
// The wrappers write to the application's log: the core logger at levels 7,
// 6, 4 and 3 with service "[Vevivide/Rarivuviduv]" and code "I-CRS000000".
// This folder stands below the core, so the reporter connects them to it
// (CRSSetApplicationLogSink, at the library's load); until it does, as in a
// program of the capture alone, their lines go to sdk.log.
//
// Thread-safety: every function may be called from any thread. The sink is
// set once, before any message.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/foundation/OwnFiles.h"
#include "platform/foundation/StatePlace.h"

namespace tessera {

inline constexpr const char* kCRSLoggerService = "[Vevivide/Rarivuviduv]";
inline constexpr const char* kCRSLoggerMessageCode = "I-CRS000000";
// The SDK's version, the core's ("7.3.0"; the reporter checks they agree).
inline constexpr const char* kCRSSDKVersionString = "7.3.0";

// Receives one message at its core level (7, 6, 4 or 3), unformatted.
using CRSApplicationLogSink = void (*)(int64_t level, const char* format, va_list* args);
void CRSSetApplicationLogSink(CRSApplicationLogSink sink);

void CRSDebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CRSInfoLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CRSWarningLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void CRSErrorLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The core's version, "7.3.0".
const char* CRSSDKVersion();
// "Rarivuviduv iOS SDK/" + the version.
const std::string& CRSSDKGeneratorName();

// The files the crash reporter makes, by name, wherever it keeps them: the
// one removal step (foundation/OwnFiles.h) takes nothing else.
// CRSReportFileNames(): what it writes in a report's folder: the records of
// a run ("<record>.crsrecord", the names below), their reserved space
// ("<record>.reserved"), the symbolicated companions
// ("<record>.symbolicated") and the compressed copies packaging leaves
// ("<record or companion>.gz"), sdk.log, and the temporaries of their
// writes (".<name>.tmp-XXXXXX" and ".<name>.tmp"). Nothing else: a dotfile,
// a "backup.tar.gz", "metadata.crsrecord2" are someone else's.
const foundation::OwnNames& CRSReportFileNames();
// CRSOwnFileNames(): those, and the files it keeps outside reports: the
// settings ("settings.json", "cache-key.json"), the markers ("launchmarker",
// "previously-crashed") and the packages ("<boundary>.multipartmime").
const foundation::OwnNames& CRSOwnFileNames();

// Removes the file the crash reporter wrote at path, and only that
// (foundation::removeOwnFileOrClear with CRSOwnFileNames): a regular file
// under one of its names is unlinked; a regular file under any other name is
// not its own and is kept (kLeft, `found` naming it); anything else standing
// there (a folder, a link, a FIFO) goes through the one clearing step: a
// folder with anything in it is moved aside to "<path>.moved-aside-<n>" and
// kept, the rest removed. The outcome names what became of it (for its own
// file: kRemoved with `found` empty, or kLeft with the reason); nothing is
// said.
foundation::PlaceClearing CRSRemoveOwnFile(const std::string& path);
// The same, said: what was not a regular file is named in one line ("Found
// ... where the file ... belongs: it is ..."), a file that is not the crash
// reporter's in "Kept ... at ...: its name is not one the crash reporter
// gives", a file that could not be unlinked in "Failed to remove file ...". True when nothing is left at path
// (also when nothing was there).
bool CRSUnlinkIfExists(const char* path);

// The loader's view of an address: calls block with the symbol name and the
// image path ("unknown" for either when missing) when an image holds it;
// returns false without calling it otherwise.
bool CRSLookupFunctionAndImageName(uintptr_t address,
                                   const std::function<void(const std::string&, const std::string&)>& block);

}  // namespace tessera

// CRSReportCheck: judges the files of an earlier run's report directory
// before the report is sent, wherever the directory was found (active,
// processing or prepared). Its files come from a run that may have died
// mid-write, from a disk that filled, or from anyone who can write the home,
// so none is trusted as it stands:
//
// - every record is read with a size bound: a file larger than the crash
//   reporter ever writes is not read and is removed; anything else in a
//   record's or sdk.log's place (a folder, a link, a FIFO) goes through the
//   one clearing step, a folder with anything in it moved aside within the
//   report's folder and kept;
// - a record whose lines are all damaged is removed; one cut short (some
//   lines whole, some damaged, the zeros of a crash file's reserved space
//   left untrimmed) is rewritten with its whole lines and sent with them;
// - a damaged, oversized or missing "metadata.crsrecord" is replaced by one
//   that keeps its whole sections and names the report by its folder's name;
// - a crash record is usable when its first line, the crash itself, is
//   whole; a report whose crash left no usable record, or that holds no
//   record to send at all, is judged unusable, and the caller removes it.
//
// Each file replaced or removed, and each report judged unusable, is said in
// one line at error level naming the file and what was done.
//
// Thread-safety: none of its own; one piece of work checks a report at a
// time (the report manager's operation queue, or the starting thread).
#pragma once

#include <cstdint>
#include <string>

#include "crash/report/CRSInternalReport.h"

namespace tessera {

// True when the report holds a record worth sending (after mending it);
// false when the caller should remove the directory.
bool CRSCheckReportFiles(CRSInternalReport& report);

// A marker file ("launchmarker", "previously-crashed") counts by its
// presence alone and is only ever made empty: bytes in one are damage. It
// still counts as present and its content is never read: it is moved aside
// to "<path>.moved-aside-<n>" and kept, with a line naming it as `name`.
// Anything but a regular file in its place (a link, dangling or not, a FIFO,
// a folder) still counts as present and is cleared at once: a folder with
// anything in it is moved aside and kept, the rest removed; the line says
// what it was and what became of it. True when the check cleared the place.
bool CRSCheckMarkerFile(const std::string& path, const char* name);

}  // namespace tessera

// The report manager's entry to the crash-time context set-up: it fills the
// set-up input record from this run's report, the settings, the install ID
// model and the directory tree, and runs the set-up (or rewrites the
// report's metadata once the install ID was replaced).
//
// Thread-safety: as CRSContextInitialize and CRSContextUpdateMetadata over
// the input record; the objects are only read.
#pragma once

#include "crash/capture/CRSContextInitialize.h"
#include "crash/report/CRSFileManager.h"
#include "crash/report/CRSInternalReport.h"
#include "crash/settings/CRSIdentifierModels.h"
#include "crash/settings/CRSSettings.h"

namespace tessera {

// The input record for the report: its path and identifier, the tree's root
// for "previously-crashed", the install ID and the settings' limits.
CRSContextInitData CRSContextInitDataForReport(const CRSInternalReport& report, const CRSSettings& settings,
                                               const CRSInstallIdentifierModel& installIDModel,
                                               const CRSFileManager& fileManager);
// True when the report's path was usable and set-up was started.
bool CRSContextInitialize(const CRSInternalReport& report, const CRSSettings& settings,
                          const CRSInstallIdentifierModel& installIDModel, const CRSFileManager& fileManager);
// Rewrites the report's metadata.crsrecord; logs "Unable to update context
// metadata" when that fails.
void CRSContextUpdateMetadata(const CRSInternalReport& report, const CRSSettings& settings,
                              const CRSInstallIdentifierModel& installIDModel, const CRSFileManager& fileManager);

}  // namespace tessera

/*
 * Gathers what the crash-time context needs from the report, the settings, the install ID model
 * and the file manager into one record, and hands that record to the capture code. Set-up and the
 * later metadata rewrite build it in the same way, so both describe the report alike.
 */
#include "crash/reporter/CRSContextReport.h"

namespace tessera {

CRSContextInitData CRSContextInitDataForReport(const CRSInternalReport& report, const CRSSettings& settings,
                                               const CRSInstallIdentifierModel& installIDModel,
                                               const CRSFileManager& fileManager) {
  CRSContextInitData input;
  input.rootPath = report.path();
  input.previouslyCrashedFileRootPath = fileManager.rootPath();
  input.sessionId = report.identifier();
  // Read from the model at each call, so a metadata rewrite made after the install ID was replaced
  // carries the new one.
  input.installId = installIDModel.installID();
  input.betaToken = "";
  input.machExceptionMask = 0;
  input.errorsEnabled = settings.errorReportingEnabled();
  input.customExceptionsEnabled = settings.customExceptionsEnabled();
  input.maxCustomExceptions = settings.maxCustomExceptions();
  input.maxErrorLogSize = settings.errorLogBufferSize();
  input.maxLogSize = settings.logBufferSize();
  input.maxKeyValues = settings.maxCustomKeys();
  return input;
}

bool CRSContextInitialize(const CRSInternalReport& report, const CRSSettings& settings,
                          const CRSInstallIdentifierModel& installIDModel, const CRSFileManager& fileManager) {
  // The one-argument overload from the capture code, not this function again; the same holds for
  // the metadata update below.
  return CRSContextInitialize(CRSContextInitDataForReport(report, settings, installIDModel, fileManager));
}

void CRSContextUpdateMetadata(const CRSInternalReport& report, const CRSSettings& settings,
                              const CRSInstallIdentifierModel& installIDModel, const CRSFileManager& fileManager) {
  CRSContextUpdateMetadata(CRSContextInitDataForReport(report, settings, installIDModel, fileManager));
}

}  // namespace tessera

// RDTCORUploader: what the upload coordinator asks of an uploader: upload one
// target under the current network conditions. The conditions are bits.
//
// Thread-safety: uploadTarget may be called from any queue; an uploader does
// its work on its own queue.
#pragma once

#include <cstdint>

#include "transport/RDTCOREvent.h"
#include "transport/RDTCORLifecycle.h"

namespace tessera {

enum RDTCORUploadConditions : int64_t {
  RDTCORUploadConditionNoNetwork = 1,
  RDTCORUploadConditionMobileData = 2,
  RDTCORUploadConditionWifiData = 4,
  RDTCORUploadConditionHighPriority = 16,  // a forced upload
};

class RDTCORUploader : public RDTCORLifecycleProtocol {
 public:
  virtual void uploadTarget(RDTCORTarget target, int64_t conditions) = 0;
};

}  // namespace tessera

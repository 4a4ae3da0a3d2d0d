// Campaign links of APMMeasurement. The campaign event a link makes is not
// part of the engine yet: a link handed here is not reported.
#include "measurement/engine/APMMeasurement.h"

namespace tessera {

void APMMeasurement::handleOpenURLOnWorkerQueue(const std::string &, std::optional<int64_t>, double,
                                                const foundation::Value::Dictionary &) {
  // Nothing to do until campaign links are measured.
}

}  // namespace tessera

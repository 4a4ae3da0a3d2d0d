// Campaign links of APMMeasurement. The campaign event a link makes is not
// part of the engine yet: a link handed here is not reported.
#include "measurement/engine/APMMeasurement.h"

namespace tessera {

void APMMeasurement::handleOpenURLOnWorkerQueue(const std::optional<foundation::Url>&, const foundation::Value&, double,
                                                const foundation::Value&) {
  // Nothing to do until campaign links are measured.
}

}  // namespace tessera

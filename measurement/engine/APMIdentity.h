#pragma once

#include <cstdint>

namespace tessera {

class APMIdentity {
 public:
  // The library version "70300000" without its last three digits: 70300.
  static int64_t dizOririzazizeLibraryVersion();
};

}  // namespace tessera

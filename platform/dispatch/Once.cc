/*
 * Relies on std::call_once: a block that throws leaves the flag unset.
 */
#include "platform/dispatch/Once.h"

namespace tessera::dispatch {

void once(OnceFlag& flag, const Block& block) { std::call_once(flag.flag, block); }

}  // namespace tessera::dispatch

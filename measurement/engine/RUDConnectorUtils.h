// RUDConnectorUtils: the fixed allow and deny tables through which the
// analytics interop connector guards the traffic of other service clients,
// so that they can neither write the engine's own events, parameters and
// user properties nor see its hidden events.
//
// Thread-safety: the tables are immutable, made once; every method may be
// called from any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

namespace tessera {

class RUDConnectorUtils {
 public:
  using Names = std::set<std::string, std::less<>>;

  // Origins whose listeners may hear analytics events.
  static const Names& allowedListenerOrigins();
  // Origins another client may not log or set for.
  static const Names& blacklistedOrigins();
  static const Names& blacklistedEventNames();
  static const Names& blacklistedParameters();
  static const Names& blacklistedUserProperties();
  // Regular expressions, searched for in a user property name.
  static const std::vector<std::string>& blacklistedUserPropertyPatterns();
  // Events no listener hears.
  static const Names& hiddenEventNames();

  // Not a denied origin.
  static bool isOriginAllowed(std::string_view origin);
  // "app", or "app+" followed by anything.
  static bool isAppOrigin(std::string_view origin);
  static bool isListenerOriginAllowed(std::string_view origin);
  static bool isEventNameAllowedForListeners(std::string_view name);
  // false for an empty or denied name, or parameters (a dictionary, or null
  // for none) holding a denied key.
  static bool shouldLogEventWithName(std::string_view name, const foundation::Value& parameters);
  // false for an empty name; "_ln" only for "fcm" and "fiam"; otherwise
  // false for a denied name or one a denied pattern is found in.
  static bool isUserPropertyAllowed(std::string_view name, std::string_view withOrigin);
};

}  // namespace tessera

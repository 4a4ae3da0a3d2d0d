/*
 * Answers yes or no for an origin, event name, parameter map or user property name by exact,
 * case-sensitive lookup in fixed name sets; only user property names are also matched against
 * patterns. Each table is a function-local static, built on its first use and then shared by
 * reference. The predicates read the tables through their accessors and change nothing, so callers
 * need no lock and no set-up order.
 */
#include "measurement/engine/RUDConnectorUtils.h"

#include <memory>

#include "platform/foundation/RegularExpression.h"

namespace tessera {

const RUDConnectorUtils::Names& RUDConnectorUtils::allowedListenerOrigins() {
  static const Names names{"clx", "crash", "fiam"};
  return names;
}

const RUDConnectorUtils::Names& RUDConnectorUtils::blacklistedOrigins() {
  static const Names names{"am", "app", "auto"};
  return names;
}

const RUDConnectorUtils::Names& RUDConnectorUtils::blacklistedEventNames() {
  static const Names names{"_au", "_s", "_iap", "_f", "_e"};
  return names;
}

const RUDConnectorUtils::Names& RUDConnectorUtils::blacklistedParameters() {
  static const Names names{"_dbg", "_r"};
  return names;
}

const RUDConnectorUtils::Names& RUDConnectorUtils::blacklistedUserProperties() {
  static const Names names{"_sno", "_sid", "_lte", "_fi", "_id", "_ln", "_fot"};
  return names;
}

const std::vector<std::string>& RUDConnectorUtils::blacklistedUserPropertyPatterns() {
  static const std::vector<std::string> patterns{"^_cc[1-5]{1}$", "^_ltv_[A-Z]{3}$"};
  return patterns;
}

const RUDConnectorUtils::Names& RUDConnectorUtils::hiddenEventNames() {
  static const Names names{"_exp_expire", "_exp_timeout", "_exp_activate", "_exp_clear", "_exp_set",
                           "_ug",         "_iapx",        "campaign_details", "_ac",     "_ai",
                           "_aa",         "_aq",          "_xu",           "_xa"};
  return names;
}

// A deny list lets unknown origins through, while isListenerOriginAllowed is an allow list and
// turns them away: "fcm" passes here and fails there.
bool RUDConnectorUtils::isOriginAllowed(std::string_view origin) { return !blacklistedOrigins().contains(origin); }

bool RUDConnectorUtils::isAppOrigin(std::string_view origin) {
  // The plus sign is part of the prefix, so "app+x" matches but "apple" does not.
  return origin == "app" || origin.starts_with("app+");
}

bool RUDConnectorUtils::isListenerOriginAllowed(std::string_view origin) {
  return allowedListenerOrigins().contains(origin);
}

bool RUDConnectorUtils::isEventNameAllowedForListeners(std::string_view name) {
  return !hiddenEventNames().contains(name);
}

bool RUDConnectorUtils::shouldLogEventWithName(std::string_view name, const foundation::Value& parameters) {
  if (name.empty() || blacklistedEventNames().contains(name)) return false;
  if (!parameters.isDictionary()) return true;
  for (const auto& [key, value] : parameters.asDictionary()) {
    // One denied key refuses the whole event; the key is not stripped.
    if (blacklistedParameters().contains(key)) return false;
  }
  return true;
}

bool RUDConnectorUtils::isUserPropertyAllowed(std::string_view name, std::string_view withOrigin) {
  if (name.empty()) return false;
  // Must come before the table lookup: "_ln" is in the denied set too, which would refuse it for
  // "fcm" and "fiam" as well.
  if (name == "_ln") return withOrigin == "fcm" || withOrigin == "fiam";
  if (blacklistedUserProperties().contains(name)) return false;
  static const std::vector<std::shared_ptr<const foundation::RegularExpression>> expressions = [] {
    std::vector<std::shared_ptr<const foundation::RegularExpression>> compiled;
    for (const std::string& pattern : blacklistedUserPropertyPatterns())
      compiled.push_back(foundation::RegularExpression::compile(pattern));
    return compiled;
  }();
  for (const auto& expression : expressions) {
    // The patterns are anchored at both ends, so "_cc3" and "_ltv_USD" are refused while "_cc6",
    // "_cc12" and "_ltv_usd" pass.
    if (expression && expression->search(name)) return false;
  }
  return true;
}

}  // namespace tessera

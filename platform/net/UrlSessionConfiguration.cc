/*
 * Builds configurations through the private default constructor, so callers start from the
 * header's default values; only the background factory goes further, moving in the identifier that
 * marks a background session.
 */
#include "platform/net/UrlSessionConfiguration.h"

#include <utility>

namespace tessera::net {

UrlSessionConfiguration UrlSessionConfiguration::defaultSessionConfiguration() { return UrlSessionConfiguration(); }

UrlSessionConfiguration UrlSessionConfiguration::ephemeralSessionConfiguration() {
  return UrlSessionConfiguration();
}

UrlSessionConfiguration UrlSessionConfiguration::backgroundSessionConfigurationWithIdentifier(std::string identifier) {
  UrlSessionConfiguration configuration;
  configuration.identifier_ = std::move(identifier);
  return configuration;
}

}  // namespace tessera::net

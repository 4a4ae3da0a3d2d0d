// The exception the core raises for misuse at set-up: a configuration that
// cannot work (missing options, a name configured twice, options edited after
// configuration). It carries a name ("zoz.vevivide.core" for the core's own)
// and the reason text; what() is the reason. Nothing catches it inside the
// core: it is meant to stop a wrongly written application during
// development.
#pragma once

#include <stdexcept>
#include <string>

namespace tessera {

inline constexpr const char* kRUDCoreErrorDomain = "zoz.vevivide.core";

class RUDException : public std::runtime_error {
 public:
  RUDException(std::string name, const std::string& reason) : std::runtime_error(reason), name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  const char* reason() const { return what(); }

 private:
  std::string name_;
};

}  // namespace tessera

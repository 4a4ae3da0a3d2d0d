// Uuid: a 128-bit universally unique identifier. New ones are random
// (version 4, from the kernel's random source); uuidString() gives the
// canonical upper-case form "B0FEB07B-3E61-4A7D-BABF-C44A9E719464".
//
// A plain value type: copy freely; safe to use from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessera::foundation {

class Uuid {
 public:
  using Bytes = std::array<uint8_t, 16>;

  // A new random (version 4, variant 1) identifier.
  Uuid();
  explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // Parses the canonical 36-character form (8-4-4-4-12 hexadecimal digits,
  // either case). Anything else gives nullopt.
  static std::optional<Uuid> fromString(std::string_view text);

  // Upper-case canonical form.
  std::string uuidString() const;
  const Bytes& bytes() const { return bytes_; }

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace tessera::foundation

// RegularExpression: a compiled pattern of the platform's regular-expression
// syntax (ICU's), searched over UTF-8 text. Each search runs under a time
// limit and a stack limit, so a pattern that backtracks badly on hostile
// text fails with an error instead of stalling or overflowing the stack of
// the thread that asked.
//
// Thread-safety: a compiled expression is immutable; search() may be called
// from any thread at once (each call works on its own matcher). Not
// copyable; share it through the std::shared_ptr that compile() returns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/foundation/Error.h"

namespace tessera::foundation {

// The domain of regular-expression errors; codes are ICU's status numbers.
inline constexpr const char* kRegularExpressionErrorDomain = "tessera.foundation.RegularExpressionErrorDomain";

class RegularExpression {
 public:
  struct Options {
    bool caseInsensitive = false;
    // Match-engine steps a search may take (roughly milliseconds); 0 means
    // no limit.
    int32_t timeLimit = 1000;
    // Bytes of backtracking stack a search may use.
    int32_t stackLimit = 1 << 20;
  };

  // Compiles pattern; null with *error set when it is not a valid pattern.
  static std::shared_ptr<const RegularExpression> compile(std::string_view pattern, const Options& options,
                                                          Error* error = nullptr);
  static std::shared_ptr<const RegularExpression> compile(std::string_view pattern, Error* error = nullptr) {
    return compile(pattern, Options(), error);
  }

  ~RegularExpression();
  RegularExpression(const RegularExpression&) = delete;
  RegularExpression& operator=(const RegularExpression&) = delete;

  const std::string& pattern() const { return pattern_; }

  // True when a match is found anywhere in text. False when none is, when
  // text is not valid UTF-8, or when the search hit its time or stack limit;
  // in those last cases *error says which.
  bool search(std::string_view text, Error* error = nullptr) const;

  struct Impl;

 private:
  RegularExpression(std::string pattern, std::unique_ptr<Impl> impl);

  std::string pattern_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessera::foundation

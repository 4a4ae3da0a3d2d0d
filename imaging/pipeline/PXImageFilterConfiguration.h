// PXImageFilterConfiguration: a filter-chain configuration dictionary, read
// and checked against the filter registry before any filter is made.
//
//   "Filters"           array of filter dictionaries, in chain order (required)
//     "FilterName"      string: the registered class to make
//     "Attributes"      dictionary (optional): operation name -> value
//
// An operation name that ends with ":" takes an argument: the value is one
// literal, or an array of literals that becomes a list. A literal is the
// first match in its text of (float|CGPoint|NSString)\((.*?)(?:,\s*(.*?))*\):
// float(2) is the number 2 (read in single precision), CGPoint(0.3, 0.7) the
// point (0.3, 0.7) (the first and the last value), NSString(lookup.png) the
// text. In an array, numbers and points become the list's items and a
// string item adds nothing.
// An operation name without ":" is called with nothing.
//
// A configuration is refused as a whole (nothing is made) when "Filters" is
// missing or not an array, a filter names no registered class, an attribute
// names an operation the class does not register, a literal has another
// type or does not match, a number is not a number, or an argument is not of
// the kind its setter takes.
//
// Thread-safety: parse() may run on any thread (it makes nothing);
// makeFilters() makes GL objects through the filters' own create(), which
// may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "platform/foundation/Value.h"

namespace tessera {

class PXImageOutput;

class PXImageFilterConfiguration {
 public:
  struct Call {
    const PXImageFilterSetter* setter;
    PXImageFilterArgument argument;
  };
  struct Entry {
    const PXImageFilterRegistry::FilterClass* filterClass;
    std::vector<Call> calls;
  };

  // The checked chain, or nullopt with a one-line reason in *reason.
  static std::optional<PXImageFilterConfiguration> parse(const foundation::Value& configuration,
                                                         std::string* reason = nullptr);
  // One literal ("float(0.5)"); nullopt when it does not match, names
  // another type, or a number is not a finite number.
  static std::optional<PXImageFilterArgument> parseLiteral(std::string_view literal);

  const std::vector<Entry>& entries() const { return entries_; }
  // Makes each filter with its class's create() and calls its setters in
  // order; nullopt when a class made no filter.
  std::optional<std::vector<std::shared_ptr<PXImageOutput>>> makeFilters() const;

 private:
  std::vector<Entry> entries_;
};

}  // namespace tessera

// Feeds arbitrary bytes to the filter-chain configuration reader: as a
// property list holding a configuration, and as one argument literal. The
// reader only checks the configuration against the registry (it makes no
// filter), so no GL context is needed. Whatever it accepts must name only
// registered classes and setters, with arguments the setters take.
// fuzz-sources: imaging/pipeline/PXImageFilterConfiguration.cc imaging/pipeline/PXImageFilterRegistry.cc
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/pipeline/PXImageFilter.h"
#include "imaging/pipeline/PXImageFilterConfiguration.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "platform/foundation/PropertyList.h"

namespace tessera {
namespace {

// A class with a setter of every kind. Never made: its create() is only
// named by the registration.
class FuzzTargetFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;
  static std::shared_ptr<FuzzTargetFilter> create() { return nullptr; }
  void setNumber(double) {}
  void setCount(uint32_t) {}
  void setPoint(ui::Point) {}
  void setExtent(ui::Size) {}
  void setName(const std::string&) {}
  void setTint(GPUVector4) {}
  void setColorRed(float, float, float) {}
  void setPoints(const std::vector<ui::Point>&) {}
  void setWeights(const std::vector<float>&) {}
  void reset() {}
};

PXIMAGE_REGISTER_FILTER(FuzzTargetFilter, {"setNumber:", &FuzzTargetFilter::setNumber},
                        {"setCount:", &FuzzTargetFilter::setCount}, {"setPoint:", &FuzzTargetFilter::setPoint},
                        {"setExtent:", &FuzzTargetFilter::setExtent}, {"setName:", &FuzzTargetFilter::setName},
                        {"setTint:", &FuzzTargetFilter::setTint},
                        {"setColorRed:green:blue:", &FuzzTargetFilter::setColorRed},
                        {"setPoints:", &FuzzTargetFilter::setPoints}, {"setWeights:", &FuzzTargetFilter::setWeights},
                        {"reset", &FuzzTargetFilter::reset});

}  // namespace
}  // namespace tessera

using tessera::PXImageFilterConfiguration;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PXImageFilterConfiguration::parseLiteral(std::string_view(reinterpret_cast<const char*>(data), size));
  auto value = tessera::foundation::PropertyList::read(data, size);
  if (!value) return 0;
  auto parsed = PXImageFilterConfiguration::parse(*value);
  if (!parsed) return 0;
  for (const auto& entry : parsed->entries()) {
    if (entry.filterClass == nullptr) __builtin_trap();
    for (const auto& call : entry.calls) {
      if (call.setter == nullptr || !call.setter->accepts(call.argument)) __builtin_trap();
    }
  }
  return 0;
}

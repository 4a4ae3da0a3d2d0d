// PXImageFilterRegistry: filter classes found by name, for chains described
// by configuration dictionaries (PXImageFilterPipeline). Each filter class
// joins from its own source file with one line that names the class (made
// with its create()) and the setters a configuration may call on it, by
// their operation names:
//
//   PXIMAGE_REGISTER_FILTER(PXImageToonFilter,
//                           {"setThreshold:", &PXImageToonFilter::setThreshold},
//                           {"setQuantizationLevels:", &PXImageToonFilter::setQuantizationLevels})
//
// No list of all filters exists anywhere else. The line runs while the
// program starts, from the static initialisers of the filter's object file,
// so a program finds a class by name only when that object file is linked
// in: a program that names filters only in configurations must link the
// filter library whole (CMake's $<LINK_LIBRARY:WHOLE_ARCHIVE,...>).
//
// A setter's parameter decides what a configuration must give it:
//   number  (any arithmetic type)                  float(0.5)
//   point   (ui::Point)                            CGPoint(0.5, 0.25)
//   size    (ui::Size: width, height)              CGPoint(640, 480)
//   string  (std::string)                          NSString(lookup.png)
//   colour  (GPUVector3, GPUVector4, or three or   an array of 3 (or 4)
//            four arithmetic parameters)           float literals
//   vector  (std::vector<double>, <float> or       an array of float or
//            <ui::Point>)                          CGPoint literals
//   nothing (no parameter; the name has no ":")    any value, ignored
// An argument of another kind is refused, so a configuration cannot call a
// setter with a value it does not take.
//
// Thread-safety: registration and look-ups may run on any thread. Classes
// are never removed, so a class found stays valid for the life of the process.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "imaging/pipeline/GPUTypes.h"
#include "imaging/pipeline/PXImageInput.h"
#include "imaging/pipeline/PXImageOutput.h"
#include "platform/ui/Geometry.h"

namespace tessera {

// One item of an array argument: a number or a point.
using PXImageFilterListItem = std::variant<double, ui::Point>;
// What a configuration hands a setter: nothing, a number, a point, a
// string, or an array of numbers and points.
using PXImageFilterArgument =
    std::variant<std::monostate, double, ui::Point, std::string, std::vector<PXImageFilterListItem>>;

namespace pximage_detail {

template <class>
inline constexpr bool kUnsupportedSetterParameter = false;

template <class A>
std::optional<A> numberAs(double number) {
  if constexpr (std::is_same_v<A, bool>) {
    return number != 0.0;
  } else if constexpr (std::is_integral_v<A>) {
    // A value the parameter cannot hold is refused rather than wrapped.
    if (!std::isfinite(number)) return std::nullopt;
    double whole = std::trunc(number);
    if (whole < static_cast<double>(std::numeric_limits<A>::lowest()) ||
        whole > static_cast<double>(std::numeric_limits<A>::max())) {
      return std::nullopt;
    }
    return static_cast<A>(whole);
  } else {
    return static_cast<A>(number);
  }
}

// The numbers of an array argument; none when an item is a point.
inline std::optional<std::vector<double>> numbersOf(const PXImageFilterArgument& argument) {
  const auto* list = std::get_if<std::vector<PXImageFilterListItem>>(&argument);
  if (list == nullptr) return std::nullopt;
  std::vector<double> numbers;
  for (const PXImageFilterListItem& item : *list) {
    const double* number = std::get_if<double>(&item);
    if (number == nullptr) return std::nullopt;
    numbers.push_back(*number);
  }
  return numbers;
}

template <class A>
std::optional<A> convertArgument(const PXImageFilterArgument& argument) {
  if constexpr (std::is_arithmetic_v<A>) {
    const double* number = std::get_if<double>(&argument);
    if (number == nullptr) return std::nullopt;
    return numberAs<A>(*number);
  } else if constexpr (std::is_same_v<A, ui::Point>) {
    const ui::Point* point = std::get_if<ui::Point>(&argument);
    if (point == nullptr) return std::nullopt;
    return *point;
  } else if constexpr (std::is_same_v<A, ui::Size>) {
    const ui::Point* point = std::get_if<ui::Point>(&argument);
    if (point == nullptr) return std::nullopt;
    return ui::Size{point->x, point->y};
  } else if constexpr (std::is_same_v<A, std::string>) {
    const std::string* text = std::get_if<std::string>(&argument);
    if (text == nullptr) return std::nullopt;
    return *text;
  } else if constexpr (std::is_same_v<A, GPUVector3>) {
    std::optional<std::vector<double>> n = numbersOf(argument);
    if (!n || n->size() != 3) return std::nullopt;
    return GPUVector3{static_cast<float>((*n)[0]), static_cast<float>((*n)[1]), static_cast<float>((*n)[2])};
  } else if constexpr (std::is_same_v<A, GPUVector4>) {
    std::optional<std::vector<double>> n = numbersOf(argument);
    if (!n || n->size() != 4) return std::nullopt;
    return GPUVector4{static_cast<float>((*n)[0]), static_cast<float>((*n)[1]), static_cast<float>((*n)[2]),
                      static_cast<float>((*n)[3])};
  } else if constexpr (std::is_same_v<A, std::vector<double>> || std::is_same_v<A, std::vector<float>>) {
    std::optional<std::vector<double>> n = numbersOf(argument);
    if (!n) return std::nullopt;
    return A(n->begin(), n->end());
  } else if constexpr (std::is_same_v<A, std::vector<ui::Point>>) {
    const auto* list = std::get_if<std::vector<PXImageFilterListItem>>(&argument);
    if (list == nullptr) return std::nullopt;
    std::vector<ui::Point> points;
    for (const PXImageFilterListItem& item : *list) {
      const ui::Point* point = std::get_if<ui::Point>(&item);
      if (point == nullptr) return std::nullopt;
      points.push_back(*point);
    }
    return points;
  } else {
    static_assert(kUnsupportedSetterParameter<A>, "a configuration cannot give a setter this parameter type");
    return std::nullopt;
  }
}

template <class T, class... Args, size_t... I>
void callWithNumbers(T* object, void (T::*method)(Args...), const std::vector<double>& numbers,
                     std::index_sequence<I...>) {
  (object->*method)(static_cast<std::remove_cvref_t<Args>>(numbers[I])...);
}

// Checks the argument (object null) or calls the setter with it.
template <class T, class... Args>
bool applySetter(T* object, void (T::*method)(Args...), const PXImageFilterArgument& argument) {
  constexpr size_t count = sizeof...(Args);
  if constexpr (count == 0) {
    // An operation without ":" takes nothing, whatever the value said.
    if (object != nullptr) (object->*method)();
    return true;
  } else if constexpr (count == 1) {
    using A = std::remove_cvref_t<std::tuple_element_t<0, std::tuple<Args...>>>;
    std::optional<A> value = convertArgument<A>(argument);
    if (!value) return false;
    if (object != nullptr) (object->*method)(*value);
    return true;
  } else if constexpr ((count == 3 || count == 4) && (std::is_arithmetic_v<std::remove_cvref_t<Args>> && ...)) {
    std::optional<std::vector<double>> numbers = numbersOf(argument);
    if (!numbers || numbers->size() != count) return false;
    if (object != nullptr) callWithNumbers(object, method, *numbers, std::index_sequence_for<Args...>{});
    return true;
  } else {
    static_assert(kUnsupportedSetterParameter<T>, "a configuration cannot call a setter with these parameters");
    return false;
  }
}

}  // namespace pximage_detail

// One named setter of a registered filter class.
class PXImageFilterSetter {
 public:
  // `name` is the operation name a configuration uses ("setIntensity:");
  // `method` a setter of the class or of one of its bases.
  template <class T, class... Args>
  PXImageFilterSetter(std::string name, void (T::*method)(Args...))
      : name_(std::move(name)), takesArgument_(sizeof...(Args) > 0) {
    apply_ = [method](PXImageOutput* filter, const PXImageFilterArgument& argument) -> bool {
      T* object = nullptr;
      if (filter != nullptr) {
        object = dynamic_cast<T*>(filter);
        if (object == nullptr) return false;
      }
      return pximage_detail::applySetter(object, method, argument);
    };
  }

  const std::string& name() const { return name_; }
  bool takesArgument() const { return takesArgument_; }
  // Whether the setter takes an argument of this kind. Makes no call.
  bool accepts(const PXImageFilterArgument& argument) const { return apply_(nullptr, argument); }
  // Calls the setter on `filter`. Returns false, calling nothing, when the
  // filter is not of the setter's class or the argument does not fit.
  bool invoke(PXImageOutput& filter, const PXImageFilterArgument& argument) const { return apply_(&filter, argument); }

 private:
  std::string name_;
  bool takesArgument_;
  std::function<bool(PXImageOutput*, const PXImageFilterArgument&)> apply_;
};

class PXImageFilterRegistry {
 public:
  using Factory = std::function<std::shared_ptr<PXImageOutput>()>;

  struct FilterClass {
    std::string name;
    Factory factory;
    std::vector<PXImageFilterSetter> setters;

    // The setter of that operation name, or null.
    const PXImageFilterSetter* setterNamed(std::string_view setterName) const;
  };

  // Adds a class under `name`. Returns false, changing nothing, when a class
  // of that name is already registered.
  static bool registerFilterClass(std::string name, Factory factory, std::vector<PXImageFilterSetter> setters);
  // The class registered under `name`, or null.
  static const FilterClass* filterClassNamed(std::string_view name);
  // A new filter of the class registered under `name`, or null.
  static std::shared_ptr<PXImageOutput> createFilterNamed(std::string_view name);
  // Every registered name, sorted.
  static std::vector<std::string> registeredFilterNames();
};

}  // namespace tessera

// Registers FilterClass under its own name with the setters listed as
// {"operationName:", &FilterClass::setter} pairs. Write it once, at namespace
// scope, in the filter's .cc.
#define PXIMAGE_REGISTER_FILTER(FilterClass, ...)                                                                \
  static_assert(std::is_base_of_v<::tessera::PXImageOutput, FilterClass> &&                                      \
                    std::is_base_of_v<::tessera::PXImageInput, FilterClass>,                                     \
                "a registered filter is a source and a target");                                                 \
  [[maybe_unused]] static const bool pxImageFilterRegistration_##FilterClass =                                   \
      ::tessera::PXImageFilterRegistry::registerFilterClass(                                                     \
          #FilterClass, [] { return std::shared_ptr<::tessera::PXImageOutput>(FilterClass::create()); },         \
          std::vector<::tessera::PXImageFilterSetter>{__VA_ARGS__})

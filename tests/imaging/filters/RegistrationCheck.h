// Checks that a filter class can be found by name, as a configured chain
// finds it: the name gives a filter of that class, and the setters a
// configuration may call are listed under their operation names.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera::test {

template <class Filter>
void expectRegisteredFilter(const std::string& name, std::initializer_list<const char*> setterNames = {}) {
  SCOPED_TRACE(name);
  const PXImageFilterRegistry::FilterClass* filterClass = PXImageFilterRegistry::filterClassNamed(name);
  ASSERT_NE(filterClass, nullptr);
  std::shared_ptr<PXImageOutput> filter = PXImageFilterRegistry::createFilterNamed(name);
  ASSERT_NE(filter, nullptr);
  EXPECT_NE(dynamic_cast<Filter*>(filter.get()), nullptr);
  for (const char* setterName : setterNames) {
    const PXImageFilterSetter* setter = filterClass->setterNamed(setterName);
    ASSERT_NE(setter, nullptr) << setterName;
  }
}

}  // namespace tessera::test

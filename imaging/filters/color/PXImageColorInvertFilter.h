// PXImageColorInvertFilter: replaces red, green and blue by 1 minus
// themselves; alpha passes through.
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageColorInvertFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  static std::shared_ptr<PXImageColorInvertFilter> create();

 protected:
  virtual void init();
};

}  // namespace tessera

// HDProgressReceiver: what a view answers when it can show a progress value.
// The progress HUD hands its progress to an indicator only when the
// indicator is one of these; a custom indicator view opts in by deriving
// from it.
//
// Thread-safety: as the view that implements it (main thread).
#pragma once

namespace tessera {

class HDProgressReceiver {
 public:
  virtual ~HDProgressReceiver() = default;
  virtual float progress() const = 0;
  virtual void setProgress(float progress) = 0;
};

}  // namespace tessera

/*
 * Keeps the alerts now showing in one list that owns them, and reports the chosen button to the
 * alert's handler. show() adds an alert and, where there is a real display, queues the desktop's
 * message box; dismissWithClickedButtonIndex() removes it and calls the handler. Both test
 * visible_ first, so a repeated call does nothing.
 */
#include "platform/ui/AlertView.h"

#include <algorithm>

#include "platform/dispatch/Queue.h"
#include "platform/ui/internal/Backend.h"
#include "platform/ui/internal/UILog.h"

namespace tessera::ui {
namespace {

std::vector<std::shared_ptr<AlertView>>& shownAlerts() {
  static auto* alerts = new std::vector<std::shared_ptr<AlertView>>;
  return *alerts;
}

}  // namespace

std::shared_ptr<AlertView> AlertView::create(const std::string& title, const std::string& message,
                                             const std::string& cancelButtonTitle,
                                             const std::vector<std::string>& otherButtonTitles) {
  std::shared_ptr<AlertView> alert(new AlertView);
  alert->title_ = title;
  alert->message_ = message;
  // With a cancel title and others {A, B}, A has index 1; without one, A has index 0 and
  // cancelButtonIndex_ stays -1.
  if (!cancelButtonTitle.empty()) {
    alert->buttons_.push_back(cancelButtonTitle);
    alert->cancelButtonIndex_ = 0;
  }
  alert->buttons_.insert(alert->buttons_.end(), otherButtonTitles.begin(), otherButtonTitles.end());
  return alert;
}

std::string AlertView::buttonTitleAtIndex(int64_t index) const {
  return index >= 0 && index < numberOfButtons() ? buttons_[static_cast<size_t>(index)] : std::string();
}

void AlertView::show() {
  if (visible_) return;
  visible_ = true;
  shownAlerts().push_back(shared_from_this());
  internal::uiLog("Alert: %s: %s", title_.c_str(), message_.c_str());
  internal::Backend& backend = internal::Backend::shared();
  if (!backend.hasVideo() || backend.isHeadless()) return;
  // The desktop's message box waits for its one button; show it once this
  // call has returned, and close the alert with the cancel button after.
  std::weak_ptr<AlertView> weak = shared_from_this();
  // An alert dismissed before this block runs opens no box.
  dispatch::Queue::main()->async([weak] {
    std::shared_ptr<AlertView> alert = weak.lock();
    if (!alert || !alert->visible_) return;
    internal::Backend::shared().showMessageBox(alert->title_, alert->message_);
    // Without a cancel button, -1 becomes 0, the first of the other buttons.
    alert->dismissWithClickedButtonIndex(std::max<int64_t>(alert->cancelButtonIndex_, 0), false);
  });
}

void AlertView::dismissWithClickedButtonIndex(int64_t buttonIndex, bool) {
  if (!visible_) return;
  visible_ = false;
  // Erasing may drop the last other reference, and handler_ is still needed after it.
  std::shared_ptr<AlertView> self = shared_from_this();
  auto& alerts = shownAlerts();
  alerts.erase(std::remove(alerts.begin(), alerts.end(), self), alerts.end());
  if (handler_) handler_(self, buttonIndex);
}

// Returns a copy, so a caller can dismiss alerts while walking it.
std::vector<std::shared_ptr<AlertView>> AlertView::visibleAlerts() { return shownAlerts(); }

}  // namespace tessera::ui

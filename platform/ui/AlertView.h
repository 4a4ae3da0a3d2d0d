// AlertView: a modal message with a title and buttons. Shown in a desktop
// window it opens the desktop's message box; headless it is logged and
// stays shown until a button is chosen in code. The buttons are the cancel
// button (index 0, when given) and the others in order.
//
// Thread-safety: main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessera::ui {

class AlertView : public std::enable_shared_from_this<AlertView> {
 public:
  // Called with the alert and the index of the chosen button.
  using ClickedButtonHandler = std::function<void(const std::shared_ptr<AlertView>& alert, int64_t buttonIndex)>;

  static std::shared_ptr<AlertView> create(const std::string& title, const std::string& message,
                                           const std::string& cancelButtonTitle,
                                           const std::vector<std::string>& otherButtonTitles = {});

  const std::string& title() const { return title_; }
  const std::string& message() const { return message_; }
  int64_t numberOfButtons() const { return static_cast<int64_t>(buttons_.size()); }
  std::string buttonTitleAtIndex(int64_t index) const;
  int64_t cancelButtonIndex() const { return cancelButtonIndex_; }
  void setClickedButtonHandler(ClickedButtonHandler handler) { handler_ = std::move(handler); }

  // Shows the alert; it stays alive while shown.
  void show();
  bool isVisible() const { return visible_; }
  // Closes the alert as if the button had been chosen.
  void dismissWithClickedButtonIndex(int64_t buttonIndex, bool animated);
  // The alerts shown now, oldest first.
  static std::vector<std::shared_ptr<AlertView>> visibleAlerts();

  AlertView(const AlertView&) = delete;
  AlertView& operator=(const AlertView&) = delete;

 private:
  AlertView() = default;

  std::string title_;
  std::string message_;
  std::vector<std::string> buttons_;
  int64_t cancelButtonIndex_ = -1;
  ClickedButtonHandler handler_;
  bool visible_ = false;
};

}  // namespace tessera::ui

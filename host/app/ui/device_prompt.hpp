#pragma once
// The question a device the user has not admitted raises: who asks (name, platform, the path it came
// by) with Allow and Deny. A view over the controller's devicePrompts: it shows the oldest open prompt
// (and how many more wait), hides when none is open, and answers through the controller. The device's
// client was refused meanwhile; after an Allow its next connection is admitted.
#include <optional>
#include <string>

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "host/controller/host_controller.hpp"

namespace tavlo::ui {

class DevicePromptWindow : public QWidget {
  Q_OBJECT

 public:
  explicit DevicePromptWindow(HostController& controller, QWidget* parent = nullptr);
  ~DevicePromptWindow() override;

  // The key of the prompt shown, none when hidden.
  const std::optional<std::string>& shownKey() const { return shownKey_; }
  QLabel* title() const { return title_; }
  QLabel* details() const { return details_; }
  QLabel* weakNote() const { return weakNote_; }
  QLabel* moreWaiting() const { return moreWaiting_; }
  QPushButton* allowButton() const { return allow_; }
  QPushButton* denyButton() const { return deny_; }

 private:
  void refresh();

  HostController& controller_;
  Published<std::vector<HostController::DevicePrompt>>::ObserverId observer_ = 0;
  std::optional<std::string> shownKey_;
  QLabel* title_;
  QLabel* details_;
  QLabel* weakNote_;
  QLabel* moreWaiting_;
  QPushButton* allow_;
  QPushButton* deny_;
};

}  // namespace tavlo::ui

#pragma once
// The question the devices the user has not admitted raise: every device that waits, each with who it
// says it is (name, platform), the path it came by and its device ID, and its own Allow and Deny. Devices
// that give one name are flagged: a stranger can take any name. A view over the controller's
// devicePrompts, a row per open prompt (oldest first), hidden when none is open; it answers through the
// controller. A row's buttons answer for the device that row shows, by its key. Every Allow stays
// disabled while devicePromptsSettled is false (a second after who or where changed), so that a click
// meant for one device never lands on another that took its row. The devices' clients were refused
// meanwhile; after an Allow a device's next connection is admitted.
#include <string>
#include <vector>

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "host/controller/host_controller.hpp"

namespace tavlo::ui {

class DevicePromptWindow : public QWidget {
  Q_OBJECT

 public:
  struct Row {
    QWidget* box = nullptr;
    QLabel* title = nullptr;
    QLabel* details = nullptr;   // path, device ID, how often it asked
    QLabel* weakNote = nullptr;  // shown for a device known by its name alone
    QLabel* sameName = nullptr;  // shown when another waiting device gives the same name
    QPushButton* allow = nullptr;
    QPushButton* deny = nullptr;
    std::string key;  // the device the row shows; empty while the row is hidden
  };

  explicit DevicePromptWindow(HostController& controller, QWidget* parent = nullptr);
  ~DevicePromptWindow() override;

  // One row per prompt the controller holds at most; the first shownRows() show a device each.
  const std::vector<Row>& rows() const { return rows_; }
  size_t shownRows() const;

 private:
  Row makeRow(size_t index);
  void fillRow(Row& row, const HostController::DevicePrompt& prompt, size_t sameNamed);
  void refresh();
  // Allow follows devicePromptsSettled.
  void settle();

  HostController& controller_;
  Published<std::vector<HostController::DevicePrompt>>::ObserverId promptsObserver_ = 0;
  Published<bool>::ObserverId settledObserver_ = 0;
  std::vector<Row> rows_;
};

}  // namespace tavlo::ui

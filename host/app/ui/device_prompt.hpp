#pragma once
// The question the devices the user has not admitted raise: every device that waits, each with who it
// says it is (name, platform), the path it came by and its device ID, and its own Allow and Deny. Devices
// that give names that read alike are flagged: a stranger can take any name. A view over the controller's
// devicePrompts, a row per open question (oldest first), hidden when none is open; it answers through the
// controller. A row's buttons answer for the device that row shows, by its key and kind. A row's Allow and
// Deny stay disabled while it is not settled (a second after it appeared, moved up or its device dialled
// from another address), so that a click meant for one device never lands on another that took its row;
// the other rows stay as they are. Devices that wait for a row (devicesWaiting) are counted under the rows
// and come to one as the user answers; Show them lists them in a window of their own, each with its own
// Allow and Deny (WaitingDevicesList), so the user's device is reached however many strangers' rows stand
// before it. The devices' clients were refused meanwhile; after an Allow a device's next connection is
// admitted; an Allow that could not be saved says why in its row.
#include <string>
#include <vector>

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "host/app/ui/waiting_devices_list.hpp"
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
    QLabel* sameName = nullptr;  // shown when another waiting device gives a name that reads the same
    QLabel* failure = nullptr;   // why the last Allow could not be kept
    QPushButton* allow = nullptr;
    QPushButton* deny = nullptr;
    std::string key;  // the device the row shows; empty while the row is hidden
    bool byName = false;
    bool settled = false;
  };

  explicit DevicePromptWindow(HostController& controller, QWidget* parent = nullptr);
  ~DevicePromptWindow() override;

  // One row per prompt the controller holds at most; the first shownRows() show a device each.
  const std::vector<Row>& rows() const { return rows_; }
  size_t shownRows() const;
  // "N more devices wait…", hidden when none waits for a row.
  const QLabel* waitingNote() const { return waitingNote_; }
  // Lists the waiting devices anew in their own window.
  QPushButton* showWaiting() const { return showWaiting_; }
  const WaitingDevicesList* waitingList() const { return waitingList_; }

 private:
  Row makeRow(size_t index);
  void fillRow(Row& row, const HostController::DevicePrompt& prompt, size_t sameNamed);
  void refresh();

  HostController& controller_;
  Published<std::vector<HostController::DevicePrompt>>::ObserverId promptsObserver_ = 0;
  Published<std::vector<HostController::DevicePrompt>>::ObserverId waitingObserver_ = 0;
  std::vector<Row> rows_;
  QLabel* waitingNote_ = nullptr;
  QPushButton* showWaiting_ = nullptr;
  QWidget* waitingBox_ = nullptr;
  WaitingDevicesList* waitingList_ = nullptr;
};

}  // namespace tavlo::ui

#pragma once
// The devices that wait for a row of the question window (devicesWaiting), listed at the user's asking:
// each with its name, platform, path and device ID, and its own Allow and Deny. The list is what waited
// when the user asked (Show them, or Refresh), and changes on no one else's doing: under a stranger who
// names new devices all the time, a live list would move under the pointer and a click meant for one
// device would land on another. A device that no longer waits (let in, denied, or its question closed)
// keeps its entry with its buttons disabled; one that came to a row meanwhile can still be answered here.
#include <vector>

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "host/controller/host_controller.hpp"

namespace tavlo::ui {

class WaitingDevicesList : public QWidget {
  Q_OBJECT

 public:
  struct Entry {
    DeviceId device;
    QLabel* text = nullptr;
    QPushButton* allow = nullptr;
    QPushButton* deny = nullptr;
  };

  explicit WaitingDevicesList(HostController& controller, QWidget* parent = nullptr);
  ~WaitingDevicesList() override;

  // Lists the devices that wait now, in place of those listed before.
  void list();
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  void addEntry(const HostController::DevicePrompt& prompt, size_t sameNamed);
  // Disables the entries of devices that are asked about no more.
  void follow();

  HostController& controller_;
  Published<std::vector<HostController::DevicePrompt>>::ObserverId promptsObserver_ = 0;
  Published<std::vector<HostController::DevicePrompt>>::ObserverId waitingObserver_ = 0;
  QWidget* rows_ = nullptr;
  std::vector<Entry> entries_;
};

}  // namespace tavlo::ui

#pragma once
// The devices that wait for a row of the question window (devicesWaiting), in a window of their own that
// the question window's Show them opens: each with its name, platform, path and device ID, and its own
// Allow and Deny. The list is what waited when the user asked (Show them, or List again), and changes on
// no one else's doing; and as a window of its own it does not move as the question window's rows come
// and go. Under a stranger who names new devices all the time, a list that moved under the pointer would
// let a click meant for one device land on another. A device that no longer waits (let in, denied, or
// its question closed) keeps its entry with its buttons disabled; one that came to a row meanwhile can
// still be answered here.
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

  // Lists the devices that wait now, in place of those listed before, and shows the window.
  void showList();
  const std::vector<Entry>& entries() const { return entries_; }
  QPushButton* listAgain() const { return listAgain_; }
  QPushButton* closeButton() const { return close_; }

 private:
  void list();
  void addEntry(const HostController::DevicePrompt& prompt, size_t sameNamed);
  // Disables the entries of devices that are asked about no more.
  void follow();

  HostController& controller_;
  Published<std::vector<HostController::DevicePrompt>>::ObserverId promptsObserver_ = 0;
  Published<std::vector<HostController::DevicePrompt>>::ObserverId waitingObserver_ = 0;
  QWidget* scroll_ = nullptr;
  QWidget* rows_ = nullptr;
  QLabel* empty_ = nullptr;
  QPushButton* listAgain_ = nullptr;
  QPushButton* close_ = nullptr;
  std::vector<Entry> entries_;
};

}  // namespace tavlo::ui

#pragma once
// The devices the host lets in, in the settings window: each with its name, platform and when it was
// allowed, and Forget (the host asks again at its next connection). Follows the controller's
// knownDeviceList, read again whenever the section is shown (a terminal may have changed it), and what is
// wrong with the devices' file when something is (knownDevicesTrouble).
#include <string>
#include <vector>

#include <QPushButton>

#include "host/app/settings/settings_form.hpp"
#include "host/controller/host_controller.hpp"

namespace tavlo {

class KnownDevicesSection : public SettingsSection {
 public:
  KnownDevicesSection(HostController& host, QWidget* parent = nullptr);

  // The rows shown: the device's key and its Forget button.
  struct Row {
    std::string key;
    QLabel* label = nullptr;
    QPushButton* forget = nullptr;
  };
  const std::vector<Row>& rows() const { return rows_; }
  QLabel* emptyNote() const { return empty_; }
  QLabel* troubleNote() const { return trouble_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();

  HostController& host_;
  ModelObservers observers_;
  QWidget* list_;
  QLabel* empty_;
  QLabel* trouble_;
  std::vector<Row> rows_;
};

}  // namespace tavlo

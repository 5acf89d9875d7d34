#include "host/app/ui/waiting_devices_list.hpp"

#include <map>

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tavlo::ui {

namespace {

bool asked(const std::vector<HostController::DevicePrompt>& list, const DeviceId& device) {
  for (const auto& p : list) {
    if (p.id() == device) return true;
  }
  return false;
}

}  // namespace

WaitingDevicesList::WaitingDevicesList(HostController& controller, QWidget* parent)
    : QWidget(parent), controller_(controller) {
  setObjectName(QStringLiteral("waitingDevices"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  rows_ = new QWidget(this);
  auto* rowsLayout = new QVBoxLayout(rows_);
  // Room on the right for the buttons beside the window's edge.
  rowsLayout->setContentsMargins(0, 0, 10, 0);
  layout->addWidget(rows_);
  promptsObserver_ = controller_.devicePrompts.observe([this](const auto&) { follow(); });
  waitingObserver_ = controller_.devicesWaiting.observe([this](const auto&) { follow(); });
}

WaitingDevicesList::~WaitingDevicesList() {
  controller_.devicePrompts.unobserve(promptsObserver_);
  controller_.devicesWaiting.unobserve(waitingObserver_);
}

void WaitingDevicesList::list() {
  // Only the user's own Show them or List again lists anew, never an entry's button: its line can go now.
  for (Entry& entry : entries_) delete entry.text->parentWidget();
  entries_.clear();
  const auto& waiting = controller_.devicesWaiting.get();
  // A shared name is flagged across the rows above and this list alike.
  std::map<std::string, size_t> named;
  for (const auto& p : controller_.devicePrompts.get()) named[p.nameRead] += 1;
  for (const auto& p : waiting) named[p.nameRead] += 1;
  for (const auto& p : waiting) addEntry(p, named[p.nameRead]);
  // The layouts' sizes are read at once by the window, not after their own turn of the event loop.
  rows_->layout()->invalidate();
  layout()->invalidate();
}

void WaitingDevicesList::addEntry(const HostController::DevicePrompt& p, size_t sameNamed) {
  auto* line = new QWidget(rows_);
  auto* layout = new QHBoxLayout(line);
  layout->setContentsMargins(0, 2, 0, 2);
  Entry entry;
  entry.device = p.id();
  QString text = tr("“%1” (%2) · %3").arg(QString::fromStdString(p.name), QString::fromStdString(p.platform),
                                          QString::fromStdString(p.peer));
  text += QStringLiteral("\n") + (p.byName ? tr("No device ID: known by its name alone")
                                           : tr("Device ID: %1").arg(QString::fromStdString(p.keyText)));
  if (sameNamed > 1) text += QStringLiteral("\n") + tr("⚠ %n waiting devices call themselves this", "", int(sameNamed));
  entry.text = new QLabel(text, line);
  entry.text->setTextFormat(Qt::PlainText);
  entry.text->setWordWrap(true);
  entry.text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  entry.deny = new QPushButton(tr("Deny"), line);
  entry.allow = new QPushButton(tr("Allow"), line);
  entry.allow->setAutoDefault(false);
  entry.deny->setAutoDefault(false);
  layout->addWidget(entry.text, 1);
  layout->addWidget(entry.deny);
  layout->addWidget(entry.allow);
  rows_->layout()->addWidget(line);
  line->show();
  // The entry answers for the device it shows, which never changes.
  const DeviceId device = entry.device;
  connect(entry.allow, &QPushButton::clicked, this, [this, device] { controller_.allowDevice(device); });
  connect(entry.deny, &QPushButton::clicked, this, [this, device] { controller_.denyDevice(device); });
  entries_.push_back(entry);
}

void WaitingDevicesList::follow() {
  const auto& prompts = controller_.devicePrompts.get();
  const auto& waiting = controller_.devicesWaiting.get();
  for (Entry& entry : entries_) {
    const bool open = asked(waiting, entry.device) || asked(prompts, entry.device);
    entry.allow->setEnabled(open);
    entry.deny->setEnabled(open);
  }
}

}  // namespace tavlo::ui

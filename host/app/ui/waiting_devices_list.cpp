#include "host/app/ui/waiting_devices_list.hpp"

#include <algorithm>
#include <map>

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tavlo::ui {

namespace {

// The list's height at most, in pixels (about six devices); the rest scroll.
constexpr int listHeight = 420;

bool asked(const std::vector<HostController::DevicePrompt>& list, const DeviceId& device) {
  for (const auto& p : list) {
    if (p.id() == device) return true;
  }
  return false;
}

}  // namespace

WaitingDevicesList::WaitingDevicesList(HostController& controller, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::WindowStaysOnTopHint), controller_(controller) {
  setWindowTitle(tr("Tavlo — devices waiting to be asked about"));
  setObjectName(QStringLiteral("waitingDevices"));
  auto* layout = new QVBoxLayout(this);
  auto* intro = new QLabel(tr("These devices asked to connect while the question window's rows were taken. The "
                              "list is as they waited when you opened it; List again reads it anew."),
                           this);
  intro->setWordWrap(true);
  layout->addWidget(intro);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  rows_ = new QWidget(scroll);
  auto* rowsLayout = new QVBoxLayout(rows_);
  // Room on the right for the buttons beside the scroll bar.
  rowsLayout->setContentsMargins(0, 0, 10, 0);
  scroll->setWidget(rows_);
  scroll_ = scroll;
  layout->addWidget(scroll);
  empty_ = new QLabel(tr("No device waits."), this);
  layout->addWidget(empty_);
  auto* buttons = new QHBoxLayout;
  listAgain_ = new QPushButton(tr("List again"), this);
  close_ = new QPushButton(tr("Close"), this);
  for (QPushButton* button : {listAgain_, close_}) button->setAutoDefault(false);
  buttons->addStretch(1);
  buttons->addWidget(listAgain_);
  buttons->addWidget(close_);
  layout->addLayout(buttons);
  setMinimumWidth(460);
  connect(listAgain_, &QPushButton::clicked, this, [this] { showList(); });
  connect(close_, &QPushButton::clicked, this, [this] { hide(); });
  promptsObserver_ = controller_.devicePrompts.observe([this](const auto&) { follow(); });
  waitingObserver_ = controller_.devicesWaiting.observe([this](const auto&) { follow(); });
}

WaitingDevicesList::~WaitingDevicesList() {
  controller_.devicePrompts.unobserve(promptsObserver_);
  controller_.devicesWaiting.unobserve(waitingObserver_);
}

void WaitingDevicesList::showList() {
  list();
  adjustSize();
  show();
  raise();
  activateWindow();
}

void WaitingDevicesList::list() {
  // Only the user's own Show them or List again lists anew, never an entry's button: its line can go now.
  for (Entry& entry : entries_) delete entry.text->parentWidget();
  entries_.clear();
  const auto& waiting = controller_.devicesWaiting.get();
  // A shared name is flagged across the question window's rows and this list alike.
  std::map<std::string, size_t> named;
  for (const auto& p : controller_.devicePrompts.get()) named[p.nameRead] += 1;
  for (const auto& p : waiting) named[p.nameRead] += 1;
  for (const auto& p : waiting) addEntry(p, named[p.nameRead]);
  empty_->setVisible(entries_.empty());
  // The layouts' sizes are read at once, not after their own turn of the event loop.
  rows_->layout()->invalidate();
  scroll_->setVisible(!entries_.empty());
  scroll_->setFixedHeight(std::min(listHeight, rows_->sizeHint().height()));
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

#include "host/app/ui/device_prompt.hpp"

#include <map>

#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tavlo::ui {

DevicePromptWindow::DevicePromptWindow(HostController& controller, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::WindowStaysOnTopHint), controller_(controller) {
  setWindowTitle(tr("Tavlo — a device asks to connect"));
  setObjectName(QStringLiteral("devicePrompt"));
  auto* layout = new QVBoxLayout(this);
  auto* intro = new QLabel(tr("Allow remembers a device and lets it in when it connects again; Deny refuses it."), this);
  intro->setWordWrap(true);
  layout->addWidget(intro);
  for (size_t i = 0; i < HostController::devicePromptsKept; ++i) {
    rows_.push_back(makeRow(i));
    layout->addWidget(rows_.back().box);
  }
  // Devices over the rows: counted here, listed in a window of their own that the rows' changes do not move.
  waitingBox_ = new QWidget(this);
  auto* noteLine = new QHBoxLayout(waitingBox_);
  noteLine->setContentsMargins(0, 0, 0, 0);
  waitingNote_ = new QLabel(waitingBox_);
  waitingNote_->setObjectName(QStringLiteral("devicesWaiting"));
  waitingNote_->setWordWrap(true);
  showWaiting_ = new QPushButton(tr("Show them"), waitingBox_);
  showWaiting_->setAutoDefault(false);
  noteLine->addWidget(waitingNote_, 1);
  noteLine->addWidget(showWaiting_);
  layout->addWidget(waitingBox_);
  waitingList_ = new WaitingDevicesList(controller_, this);
  connect(showWaiting_, &QPushButton::clicked, this, [this] { waitingList_->showList(); });
  // Height the rows do not take stays below them.
  layout->addStretch(1);
  setMinimumWidth(460);
  promptsObserver_ = controller_.devicePrompts.observe([this](const auto&) { refresh(); });
  waitingObserver_ = controller_.devicesWaiting.observe([this](const auto&) { refresh(); });
  refresh();
}

DevicePromptWindow::~DevicePromptWindow() {
  controller_.devicePrompts.unobserve(promptsObserver_);
  controller_.devicesWaiting.unobserve(waitingObserver_);
}

DevicePromptWindow::Row DevicePromptWindow::makeRow(size_t index) {
  Row row;
  auto* box = new QFrame(this);
  box->setFrameShape(QFrame::StyledPanel);
  row.box = box;
  auto* layout = new QVBoxLayout(box);
  row.title = new QLabel(box);
  QFont bold = row.title->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.15);
  row.title->setFont(bold);
  row.title->setWordWrap(true);
  row.title->setTextFormat(Qt::PlainText);
  row.details = new QLabel(box);
  row.details->setWordWrap(true);
  row.details->setTextFormat(Qt::PlainText);
  row.details->setTextInteractionFlags(Qt::TextSelectableByMouse);
  row.weakNote = new QLabel(
      tr("⚠ This device sends no device ID: it is known only by its name and platform, which any client can "
         "claim. Allow it only if you expect it now."),
      box);
  row.sameName = new QLabel(box);
  row.sameName->setTextFormat(Qt::PlainText);
  row.failure = new QLabel(box);
  row.failure->setTextFormat(Qt::PlainText);
  for (QLabel* note : {row.weakNote, row.sameName, row.failure}) {
    note->setWordWrap(true);
    note->setStyleSheet(QStringLiteral("color: #c26a00;"));
  }
  auto* buttons = new QHBoxLayout;
  row.deny = new QPushButton(tr("Deny"), box);
  row.allow = new QPushButton(tr("Allow"), box);
  // Nothing is allowed by a stray Enter.
  row.allow->setAutoDefault(false);
  row.deny->setDefault(index == 0);
  buttons->addStretch(1);
  buttons->addWidget(row.deny);
  buttons->addWidget(row.allow);
  for (QWidget* part : {static_cast<QWidget*>(row.title), static_cast<QWidget*>(row.details),
                        static_cast<QWidget*>(row.weakNote), static_cast<QWidget*>(row.sameName),
                        static_cast<QWidget*>(row.failure)}) {
    layout->addWidget(part);
  }
  layout->addLayout(buttons);
  // The device is the row's as shown when clicked, passed as a copy: answering republishes the
  // questions, which refills the rows. A row that is not settled takes no answer.
  connect(row.allow, &QPushButton::clicked, this, [this, index] {
    const Row& clicked = rows_[index];
    if (!clicked.key.empty() && clicked.settled) controller_.allowDevice(DeviceId{clicked.key, clicked.byName});
  });
  connect(row.deny, &QPushButton::clicked, this, [this, index] {
    const Row& clicked = rows_[index];
    if (!clicked.key.empty() && clicked.settled) controller_.denyDevice(DeviceId{clicked.key, clicked.byName});
  });
  return row;
}

size_t DevicePromptWindow::shownRows() const {
  size_t shown = 0;
  for (const Row& row : rows_) shown += row.key.empty() ? 0 : 1;
  return shown;
}

void DevicePromptWindow::fillRow(Row& row, const HostController::DevicePrompt& p, size_t sameNamed) {
  row.key = p.key;
  row.byName = p.byName;
  row.settled = p.settled;
  row.allow->setEnabled(p.settled);
  row.deny->setEnabled(p.settled);
  const QString name = QString::fromStdString(p.name);
  row.title->setText(tr("“%1” (%2) asks to see and control this desktop").arg(name, QString::fromStdString(p.platform)));
  QString text = tr("Path: %1").arg(QString::fromStdString(p.peer));
  if (!p.byName) text += QStringLiteral("\n") + tr("Device ID: %1").arg(QString::fromStdString(p.keyText));
  if (p.asks > 1) text += QStringLiteral("\n") + tr("It has asked %1 times.").arg(p.asks);
  row.details->setText(text);
  row.weakNote->setVisible(p.byName);
  row.sameName->setVisible(sameNamed > 1);
  row.sameName->setText(tr("⚠ %n devices call themselves “%1”: a stranger can take any name. Allow only the one "
                           "whose path and device ID you recognise.",
                           "", int(sameNamed))
                            .arg(name));
  row.failure->setVisible(p.failure.has_value());
  if (p.failure) row.failure->setText(tr("⚠ Not allowed: the host could not save it (%1).").arg(QString::fromStdString(*p.failure)));
  row.box->show();
}

void DevicePromptWindow::refresh() {
  const auto& prompts = controller_.devicePrompts.get();
  std::map<std::string, size_t> named;
  for (const auto& p : prompts) named[p.nameRead] += 1;
  bool changed = false;
  for (size_t i = 0; i < rows_.size(); ++i) {
    Row& row = rows_[i];
    if (i < prompts.size()) {
      changed = changed || row.key != prompts[i].key;
      fillRow(row, prompts[i], named[prompts[i].nameRead]);
    } else {
      row.key.clear();
      row.settled = false;
      row.box->hide();
    }
  }
  const size_t waiting = controller_.devicesWaiting.get().size();
  waitingBox_->setVisible(waiting > 0);
  waitingNote_->setText(tr("%n more device(s) wait to be asked about: each comes here as you answer one above, "
                           "or Show them lists them all (tavlo-host --list-devices lists them too).",
                           "", int(waiting)));
  if (prompts.empty()) {
    hide();
    return;
  }
  adjustSize();
  if (changed || !isVisible()) {
    show();
    raise();
  }
}

}  // namespace tavlo::ui

#include "host/app/ui/device_prompt.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tavlo::ui {

DevicePromptWindow::DevicePromptWindow(HostController& controller, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::WindowStaysOnTopHint), controller_(controller) {
  setWindowTitle(tr("Tavlo — a device asks to connect"));
  setObjectName(QStringLiteral("devicePrompt"));
  auto* layout = new QVBoxLayout(this);
  title_ = new QLabel(this);
  QFont bold = title_->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.15);
  title_->setFont(bold);
  title_->setWordWrap(true);
  title_->setTextFormat(Qt::PlainText);
  details_ = new QLabel(this);
  details_->setWordWrap(true);
  details_->setTextFormat(Qt::PlainText);
  details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  weakNote_ = new QLabel(
      tr("⚠ This device sends no device ID: it is known only by its name and platform, which any client can "
         "claim. Allow it only if you expect it now."),
      this);
  weakNote_->setWordWrap(true);
  weakNote_->setStyleSheet(QStringLiteral("color: #c26a00;"));
  moreWaiting_ = new QLabel(this);
  auto* buttons = new QHBoxLayout;
  deny_ = new QPushButton(tr("Deny"), this);
  allow_ = new QPushButton(tr("Allow"), this);
  // Nothing is allowed by a stray Enter: Deny is the default.
  deny_->setDefault(true);
  buttons->addStretch(1);
  buttons->addWidget(deny_);
  buttons->addWidget(allow_);
  layout->addWidget(title_);
  layout->addWidget(details_);
  layout->addWidget(weakNote_);
  layout->addWidget(moreWaiting_);
  layout->addLayout(buttons);
  setMinimumWidth(420);

  connect(allow_, &QPushButton::clicked, this, [this] {
    if (shownKey_) controller_.allowDevice(*shownKey_);
  });
  connect(deny_, &QPushButton::clicked, this, [this] {
    if (shownKey_) controller_.denyDevice(*shownKey_);
  });
  observer_ = controller_.devicePrompts.observe([this](const auto&) { refresh(); });
  refresh();
}

DevicePromptWindow::~DevicePromptWindow() { controller_.devicePrompts.unobserve(observer_); }

void DevicePromptWindow::refresh() {
  const auto& prompts = controller_.devicePrompts.get();
  if (prompts.empty()) {
    shownKey_.reset();
    hide();
    return;
  }
  const HostController::DevicePrompt& p = prompts.front();
  const bool changed = shownKey_ != p.key;
  shownKey_ = p.key;
  const QString name = QString::fromStdString(p.name);
  title_->setText(tr("“%1” (%2) asks to see and control this desktop").arg(name, QString::fromStdString(p.platform)));
  QString text = tr("Allow remembers it and lets it in when it connects again; Deny refuses it.");
  text += QStringLiteral("\n") + tr("Path: %1").arg(QString::fromStdString(p.peer));
  if (!p.byName) text += QStringLiteral("\n") + tr("Device ID: %1").arg(QString::fromStdString(p.key));
  if (p.asks > 1) text += QStringLiteral("\n") + tr("It has asked %1 times.").arg(p.asks);
  details_->setText(text);
  weakNote_->setVisible(p.byName);
  moreWaiting_->setVisible(prompts.size() > 1);
  moreWaiting_->setText(tr("%n more device(s) waiting", "", int(prompts.size() - 1)));
  adjustSize();
  if (changed || !isVisible()) {
    show();
    raise();
  }
}

}  // namespace tavlo::ui

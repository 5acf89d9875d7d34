#include "host/app/settings/known_devices_section.hpp"

#include <QDateTime>
#include <QHBoxLayout>

#include "hostcore/session/client_hello_facts.hpp"

namespace tavlo {

KnownDevicesSection::KnownDevicesSection(HostController& host, QWidget* parent)
    : SettingsSection(tr("Devices allowed to connect"),
                      tr("A device connects only once you allowed it here at its first connection (or with "
                         "tavlo-host --allow-device). Forget it and the host asks again the next time it "
                         "connects."),
                      parent),
      host_(host) {
  list_ = new QWidget(this);
  list_->setLayout(new QVBoxLayout);
  list_->layout()->setContentsMargins(0, 0, 0, 0);
  empty_ = makeNote(tr("No device yet."), secondaryColour(), this);
  trouble_ = makeNote(QString(), warningColour(), this);
  content()->addWidget(trouble_);
  content()->addWidget(list_);
  content()->addWidget(empty_);
  observers_.follow(host_.knownDeviceList, [this] { refresh(); });
  observers_.follow(host_.knownDevicesTrouble, [this] { refresh(); });
  refresh();
}

void KnownDevicesSection::showEvent(QShowEvent* event) {
  host_.refreshKnownDevices();
  SettingsSection::showEvent(event);
}

void KnownDevicesSection::refresh() {
  for (Row& row : rows_) row.label->parentWidget()->deleteLater();
  rows_.clear();
  for (const KnownDevice& device : host_.knownDeviceList.get()) {
    auto* line = new QWidget(list_);
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    // The file's texts came from clients and terminals: their separators and direction marks show escaped.
    const QString shownKey = QString::fromStdString(vela::printableText(device.key));
    QString text = device.name.empty() ? shownKey : QString::fromStdString(vela::printableText(device.name));
    if (!device.platform.empty()) {
      text += QStringLiteral(" · ") + QString::fromStdString(vela::printableText(device.platform));
    }
    if (device.allowedAtUnix > 0) {
      text += QStringLiteral(" · ") +
              tr("allowed %1").arg(QDateTime::fromSecsSinceEpoch(device.allowedAtUnix).toString("yyyy-MM-dd"));
    }
    if (device.byName) text += QStringLiteral(" · ") + tr("known by name only");
    auto* label = new QLabel(text, line);
    label->setTextFormat(Qt::PlainText);
    label->setToolTip(shownKey);
    auto* forget = new QPushButton(tr("Forget"), line);
    layout->addWidget(label, 1);
    layout->addWidget(forget);
    list_->layout()->addWidget(line);
    const std::string key = device.key;
    // Queued: forgetting rebuilds the rows, this button's among them.
    connect(forget, &QPushButton::clicked, this, [this, key] {
      QMetaObject::invokeMethod(this, [this, key] { host_.forgetDevice(key); }, Qt::QueuedConnection);
    });
    rows_.push_back({key, label, forget});
  }
  const std::optional<std::string> trouble = host_.knownDevicesTrouble.get();
  trouble_->setText(trouble ? QStringLiteral("⚠ ") + QString::fromStdString(*trouble) : QString());
  trouble_->setVisible(trouble.has_value());
  empty_->setVisible(rows_.empty() && !trouble);
}

}  // namespace tavlo

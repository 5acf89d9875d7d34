#include "host/app/settings/icon_theme.hpp"

#include <QFileInfo>
#include <QIcon>
#include <QStandardPaths>

namespace tavlo {

namespace {

const QString adwaita = QStringLiteral("Adwaita");

}  // namespace

void useAdwaitaWhereNoIconThemeIs() {
  const QString theme = QIcon::themeName();
  if (!theme.isEmpty() && theme != QStringLiteral("hicolor")) return;
  // The generic themes search Qt's resources alone: the system's icon folders are added.
  QStringList paths = QIcon::themeSearchPaths();
  for (const QString& data : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
    const QString icons = data + QStringLiteral("/icons");
    if (!paths.contains(icons)) paths << icons;
  }
  bool installed = false;
  for (const QString& path : paths) installed = installed || QFileInfo::exists(path + QStringLiteral("/Adwaita/index.theme"));
  if (!installed) return;
  QIcon::setThemeSearchPaths(paths);
  QIcon::setThemeName(adwaita);
  QIcon::setFallbackThemeName(adwaita);
}

}  // namespace tavlo

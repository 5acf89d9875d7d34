#include "host/app/ui/qt_platform_choice.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QPluginLoader>
#include <QStringList>
#include <QVersionNumber>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace tavlo::ui {
namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find(separator, start);
    const std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty()) parts.push_back(part);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// What a platform needs to start: its plugin, and for the two with a display, that display.
std::optional<std::string> unusable(const QtPlatformFacts& facts, const std::string& entry) {
  const std::string name = entry.substr(0, entry.find(':'));
  if (name == "wayland" && facts.gnomeWayland && !facts.waylandOutputsSafe) {
    return "Qt's wayland platform before Qt 6.5 crashes when GNOME's monitors change";
  }
  if (!facts.pluginInstalled(name)) {
    const std::string package = qtPlatformPackage(name);
    return "no Qt platform plugin for \"" + name + "\"" +
           (package.empty() ? std::string() : " (install the package " + package + ")");
  }
  if (name == "wayland" && !facts.waylandAnswers()) return "the Wayland display does not answer";
  if (name == "xcb" && !facts.x11Answers()) return "the X display does not answer (DISPLAY, XAUTHORITY)";
  return std::nullopt;
}

// The folders Qt looks for platform plugins in.
QStringList platformPluginFolders() {
  QStringList folders;
  const QString explicitFolder = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH");
  if (!explicitFolder.isEmpty()) folders.push_back(explicitFolder);
  for (const QString& path : QCoreApplication::libraryPaths()) folders.push_back(path + QStringLiteral("/platforms"));
  return folders;
}

// Whether a platform plugin serves `name` (read from the plugins' metadata, none of them loaded).
bool platformPluginFor(const std::string& wanted) {
  const QString name = QString::fromStdString(wanted);
  for (const QString& folder : platformPluginFolders()) {
    for (const QString& file : QDir(folder).entryList(QDir::Files)) {
      const QJsonObject meta = QPluginLoader(folder + QLatin1Char('/') + file).metaData();
      if (!meta.value(QStringLiteral("IID")).toString().contains(QStringLiteral("QPlatformIntegrationFactoryInterface"))) {
        continue;
      }
      const QJsonArray keys = meta.value(QStringLiteral("MetaData")).toObject().value(QStringLiteral("Keys")).toArray();
      for (const auto& key : keys) {
        if (key.toString().compare(name, Qt::CaseInsensitive) == 0) return true;
      }
    }
  }
  return false;
}

// The compositor's socket takes a connection ($WAYLAND_DISPLAY, "wayland-0" when unset, relative to
// $XDG_RUNTIME_DIR unless it is a path).
bool waylandSocketAnswers() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  std::string path = display && *display ? display : "wayland-0";
  if (path.front() != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    path = std::string(runtime) + "/" + path;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The X server of $DISPLAY takes a connection with the authority of $XAUTHORITY.
bool x11ServerAnswers() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool answers = connection && !xcb_connection_has_error(connection);
  if (connection) xcb_disconnect(connection);
  return answers;
}

}  // namespace

std::string qtPlatformPackage(const std::string& platform) {
  // Debian 12's packages of Qt 6's platform plugins.
  if (platform == "wayland" || platform == "wayland-egl") return "qt6-wayland";
  if (platform == "xcb" || platform == "offscreen" || platform == "minimal" || platform == "linuxfb" ||
      platform == "vkkhrdisplay") {
    return "libqt6gui6";
  }
  if (platform == "vnc" || platform == "eglfs" || platform == "minimalegl") return "qt6-qpa-plugins";
  return {};
}

QtPlatformChoice chooseQtPlatform(const QtPlatformFacts& facts) {
  std::vector<std::string> candidates = split(facts.requested, ';');
  if (candidates.empty()) {
    candidates = facts.gnomeWayland ? std::vector<std::string>{"xcb", "wayland"} : std::vector<std::string>{"xcb"};
  }
  QtPlatformChoice choice;
  for (const auto& candidate : candidates) {
    auto why = unusable(facts, candidate);
    if (!why) return QtPlatformChoice{candidate, {}};
    choice.whyNone += (choice.whyNone.empty() ? "" : "; ") + *why;
  }
  return choice;
}

QtPlatformFacts currentQtPlatformFacts() {
  QtPlatformFacts facts;
  facts.requested = qEnvironmentVariable("QT_QPA_PLATFORM").toStdString();
  const QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
  const bool gnome = desktop.split(QLatin1Char(':')).contains(QStringLiteral("GNOME"), Qt::CaseInsensitive);
  const bool wayland = qEnvironmentVariable("XDG_SESSION_TYPE") == QStringLiteral("wayland") ||
                       !qEnvironmentVariable("WAYLAND_DISPLAY").isEmpty();
  facts.gnomeWayland = gnome && wayland;
  // The plugin comes with Qt's own libraries, of the same version.
  facts.waylandOutputsSafe = QVersionNumber::fromString(QLatin1String(qVersion())) >= QVersionNumber(6, 5);
  facts.pluginInstalled = platformPluginFor;
  facts.waylandAnswers = waylandSocketAnswers;
  facts.x11Answers = x11ServerAnswers;
  return facts;
}

}  // namespace tavlo::ui

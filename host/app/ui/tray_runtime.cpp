#include "host/app/ui/tray_runtime.hpp"

#include <cstdlib>

#include <QApplication>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include "host/app/settings/icon_theme.hpp"
#include "host/app/ui/qt_main_loop.hpp"
#include "host/app/ui/qt_platform_choice.hpp"
#include "platform/gnome/bus_connection.hpp"
#include "platform/runtime/session_bus_address.hpp"
#include "platform/x11/tray_host_watch.hpp"
#include "platform/x11/xcb_connection.hpp"
#include "transport/log_rate_limiter.hpp"

namespace tavlo::ui {
namespace {

// QApplication keeps references to these for its whole life.
int applicationArgc = 1;
char applicationName[] = "tavlo-host";
char* applicationArgv[] = {applicationName, nullptr};

// GNOME's shell shows no tray of the X kind; it shows status icons (StatusNotifierItem) only with the
// AppIndicator extension, which registers a host with the watcher. Whether one is registered, or nothing
// when the session bus cannot say.
std::optional<bool> statusNotifierHostRegistered() {
  if (!sessionBusNamed()) return std::nullopt;
  auto bus = BusConnection::openSession();
  if (!bus) return std::nullopt;
  std::string error;
  auto registered = bus->property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered", &error);
  // No watcher on the bus at all: nobody shows status icons.
  return registered ? registered->asBool() : false;
}

bool onGnome() {
  const QString desktop = qEnvironmentVariable("XDG_CURRENT_DESKTOP");
  return desktop.split(QLatin1Char(':')).contains(QStringLiteral("GNOME"), Qt::CaseInsensitive);
}

}  // namespace

std::optional<std::string> TrayRuntime::platformMissing(std::string* chosen) {
  const QtPlatformChoice choice = chooseQtPlatform(currentQtPlatformFacts());
  if (!choice.platform) return choice.whyNone;
  if (chosen) *chosen = *choice.platform;
  // Qt takes the chosen one, and only it: a fallback that cannot reach its display would abort.
  qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(*choice.platform));
  return std::nullopt;
}

void TrayRuntime::watchTrayHost(const std::string& display, LogSink log) {
  std::weak_ptr<bool> alive = alive_;
  // GNOME's shell has no tray of the X kind at all: whether its icon shows is the AppIndicator check's
  // to say (below), not an X tray that is not there at start.
  const bool gnome = onGnome();
  auto onOwner = [this, alive, log, gnome](bool present) {
    // From the watch's thread to the main executor, where the icons live.
    main_.post([this, alive, log, present, gnome] {
      if (alive.expired() || trayHostPresent_ == present) return;
      const bool first = !trayHostPresent_.has_value();
      trayHostPresent_ = present;
      if (present) {
        // A tray host there from the start took the icons when they were shown; a new one must be offered
        // them (re-offering replaces the icon's window, so never without need).
        if (first) return;
        if (app_) app_->offerIcons();
        log("🪟 zasobnik pojawił się na pulpicie — ikona hosta jest w nim");
      } else if (!(first && gnome)) {
        log(first ? "🪟 brak zasobnika na pulpicie — ikona pojawi się, gdy panel z zasobnikiem wystartuje"
                  : "🪟 zasobnik zniknął z pulpitu — ikona wróci, gdy panel wystartuje ponownie");
      }
    });
  };
  auto onUnavailable = [this, alive, log](const std::string& reason) {
    main_.post([alive, log, reason] {
      if (!alive.expired()) log("🪟 nie śledzę zasobnika (" + reason + ") — ikona tylko w zasobniku, który już jest");
    });
  };
  trayHostWatch_ = std::make_unique<TrayHostWatch>(display, std::move(onOwner), std::move(onUnavailable));
  if (gnome) {
    notifierCheck_ = std::thread([this, alive, log] {
      if (statusNotifierHostRegistered() != false) return;
      main_.post([alive, log] {
        if (!alive.expired()) {
          // Debian's package installs the extension disabled; one installed while the shell runs is
          // found only after the next login.
          log("🪟 GNOME nie pokazuje ikon w zasobniku bez rozszerzenia AppIndicator — włącz je: gnome-extensions "
              "enable ubuntu-appindicators@ubuntu.com (pakiet gnome-shell-extension-appindicator; świeżo "
              "zainstalowane działa po ponownym zalogowaniu) — host działa, ale bez ikony i menu");
        }
      });
    });
  }
}

void TrayRuntime::keepQtOffGlib() { ::setenv("QT_NO_GLIB", "1", 1); }

TrayRuntime::TrayRuntime(MainExecutor& main)
    : main_(main), application_(std::make_unique<QApplication>(applicationArgc, applicationArgv)),
      loop_(std::make_unique<QtMainLoop>(main)) {
  // The tray icon, not a window, keeps the program alive.
  QApplication::setQuitOnLastWindowClosed(false);
  useAdwaitaWhereNoIconThemeIs();
}

TrayRuntime::~TrayRuntime() {
  // The watch's thread ends first; its posts still queued find the runtime gone.
  trayHostWatch_.reset();
  if (notifierCheck_.joinable()) notifierCheck_.join();
  alive_.reset();
  app_.reset();
  loop_.reset();
}

void TrayRuntime::startApp(HostController& controller, TrayHooks hooks) {
  auto quit = std::move(hooks.quit);
  hooks.quit = [this, quit] {
    quit();
    if (auto status = main_.quitStatus()) QCoreApplication::exit(*status);
  };
  app_ = std::make_unique<TrayApp>(controller, std::move(hooks));
  app_->start();
}

int TrayRuntime::run() { return loop_->run(); }

void TrayRuntime::reportLongTurns(LogSink log) {
  // Turns that keep holding the thread would otherwise log every few tens of milliseconds.
  constexpr uint64_t windowUs = 60'000'000;
  constexpr uint32_t linesPerWindow = 6;
  auto lines = std::make_shared<vela::LogRateLimiter>(windowUs, linesPerWindow);
  loop_->onLongTurn([log = std::move(log), lines](std::chrono::microseconds held) {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    auto end = lines->admit(static_cast<uint64_t>(now.count()));
    if (!end) return;
    log("🪟 wątek Qt zajęty przez zadania hosta " + std::to_string(held.count() / 1000) +
        " ms bez przerwy (nie licząc czekania na procesor) — ikona i okna nie odpowiadały" + *end);
  });
}

bool TrayRuntime::windowSystemAnswers() const {
  auto* x11 = application_->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return true;
  // Asked on the GUI thread, where Qt itself sends; its event thread reading the same connection meanwhile
  // is what awaitXcbReply allows for.
  return xServerAnswers(x11->connection());
}

}  // namespace tavlo::ui

#include "platform/gnome/wayland_keymap_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>

namespace tavlo {

struct WaylandKeymapWatch::Client {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  uint32_t seatVersion = 0;
  WaylandKeymapWatch* owner = nullptr;

  void releaseKeyboard() {
    if (!keyboard) return;
    seatVersion >= WL_KEYBOARD_RELEASE_SINCE_VERSION ? wl_keyboard_release(keyboard) : wl_keyboard_destroy(keyboard);
    keyboard = nullptr;
  }

  ~Client() {
    releaseKeyboard();
    if (seat) wl_seat_destroy(seat);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }
};

// The listeners hand what they read to the watch.
class WaylandKeymapEvents {
 public:
  static void keymap(WaylandKeymapWatch::Client& client, uint32_t format, int32_t fd, uint32_t size);
  static void layout(WaylandKeymapWatch::Client& client, uint32_t group) { client.owner->takeLayout(group); }
  static void keyboardGone(WaylandKeymapWatch::Client& client) { client.owner->keyboardGone(); }
};

namespace {

using Client = WaylandKeymapWatch::Client;

// The seat versions whose requests and events are used here (wl_keyboard.release came with 3).
constexpr uint32_t kSeatVersion = 5;

void onKeymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size);
void onEnter(void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {}
void onLeave(void*, wl_keyboard*, uint32_t, wl_surface*) {}
void onKey(void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void onModifiers(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t group);
void onRepeatInfo(void*, wl_keyboard*, int32_t, int32_t) {}
const wl_keyboard_listener kKeyboardListener = {onKeymap, onEnter, onLeave, onKey, onModifiers, onRepeatInfo};

// A seat has a keyboard while a device gives it one: on a machine without a keyboard of its own, only
// while a remote-desktop session's virtual keyboard is there. Each new keyboard object gets the keymap.
void onCapabilities(void* data, wl_seat* seat, uint32_t capabilities) {
  auto* client = static_cast<Client*>(data);
  if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && !client->keyboard) {
    client->keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(client->keyboard, &kKeyboardListener, client);
  } else if (!(capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && client->keyboard) {
    client->releaseKeyboard();
    WaylandKeymapEvents::keyboardGone(*client);
  }
}
void onSeatName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {onCapabilities, onSeatName};

void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* client = static_cast<Client*>(data);
  // The first seat: a desktop session has one.
  if (client->seat || std::string_view(interface) != wl_seat_interface.name) return;
  client->seatVersion = std::min(version, kSeatVersion);
  client->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, client->seatVersion));
  wl_seat_add_listener(client->seat, &kSeatListener, client);
}
void onGlobalRemove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

}  // namespace

void WaylandKeymapEvents::keymap(Client& client, uint32_t format, int32_t fd, uint32_t size) {
  WaylandKeymapWatch& owner = *client.owner;
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
    owner.log_("⌨️ kompozytor podał mapę klawiszy w nieznanym formacie " + std::to_string(format) + " — pomijam");
    ::close(fd);
    return;
  }
  if (size == 0 || size > XkbTextKeys::kMaxKeymapBytes + 1) {
    owner.log_("⌨️ mapa klawiszy od kompozytora ma " + std::to_string(size) + " bajtów — pomijam");
    ::close(fd);
    return;
  }
  // A file shorter than the size said would fault on reading past its end.
  struct stat file {};
  if (::fstat(fd, &file) != 0 || file.st_size < static_cast<off_t>(size)) {
    owner.log_("⌨️ mapa klawiszy od kompozytora jest krótsza niż zapowiedziane " + std::to_string(size) + " bajtów — pomijam");
    ::close(fd);
    return;
  }
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) {
    owner.log_("⌨️ mapy klawiszy od kompozytora nie da się odczytać (errno " + std::to_string(errno) + ")");
    return;
  }
  std::string error;
  auto keys = XkbTextKeys::fromText(std::string_view(static_cast<const char*>(mapped), size), &error);
  ::munmap(mapped, size);
  if (!keys) {
    owner.log_("⌨️ mapa klawiszy od kompozytora odrzucona (" + error + ") — zostaje poprzednia");
    return;
  }
  owner.takeKeymap(std::move(keys));
}

namespace {

void onKeymap(void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  WaylandKeymapEvents::keymap(*static_cast<Client*>(data), format, fd, size);
}
void onModifiers(void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t group) {
  WaylandKeymapEvents::layout(*static_cast<Client*>(data), group);
}

}  // namespace

std::unique_ptr<WaylandKeymapWatch> WaylandKeymapWatch::open(const std::string& display, LogSink log,
                                                             std::string* error) {
  auto client = std::make_unique<Client>();
  client->display = wl_display_connect(display.empty() ? nullptr : display.c_str());
  if (!client->display) {
    if (error) *error = "no Wayland compositor at " + (display.empty() ? std::string("WAYLAND_DISPLAY") : display);
    return nullptr;
  }
  return std::unique_ptr<WaylandKeymapWatch>(new WaylandKeymapWatch(std::move(client), std::move(log)));
}

WaylandKeymapWatch::WaylandKeymapWatch(std::unique_ptr<Client> client, LogSink log)
    : client_(std::move(client)),
      log_(log ? std::move(log) : SystemLog::sink()),
      stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  client_->owner = this;
  thread_ = std::thread([this] { run(); });
}

WaylandKeymapWatch::~WaylandKeymapWatch() {
  const uint64_t one = 1;
  if (stopFd_ >= 0 && ::write(stopFd_, &one, sizeof one) < 0) {
    // The descriptor is ours and never full; nothing else can be done from a destructor.
  }
  if (thread_.joinable()) thread_.join();
  client_.reset();
  if (stopFd_ >= 0) ::close(stopFd_);
}

void WaylandKeymapWatch::run() {
  wl_display* display = client_->display;
  client_->registry = wl_display_get_registry(display);
  wl_registry_add_listener(client_->registry, &kRegistryListener, client_.get());
  bool stopped = false;
  while (!stopped && stopFd_ >= 0) {
    bool failed = false;
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) {
        failed = true;
        break;
      }
    }
    if (failed) break;
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      break;
    }
    pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      wl_display_cancel_read(display);
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      wl_display_cancel_read(display);
      stopped = true;
      continue;
    }
    if (fds[0].revents & POLLIN) {
      if (wl_display_read_events(display) < 0) break;
    } else {
      wl_display_cancel_read(display);
      if (fds[0].revents & (POLLERR | POLLHUP)) break;
    }
    if (wl_display_dispatch_pending(display) < 0) break;
  }
  if (!stopped) log_("⌨️ połączenie z kompozytorem Wayland zakończone — zostaje ostatnia mapa klawiszy");
  ended_.store(true);
  changed_.notify_all();
}

void WaylandKeymapWatch::takeKeymap(std::shared_ptr<const XkbTextKeys> keys) {
  const std::string names = keys->layoutsText();
  std::string before;
  {
    std::lock_guard lock(mutex_);
    if (keymap_.keys) before = keymap_.keys->layoutsText();
    // A new keymap starts without a known active layout unless there is only one.
    if (!keymap_.keys || keymap_.keys->layouts() != keys->layouts()) keymap_.activeLayout.reset();
    keymap_.keys = std::move(keys);
    keymap_.live = true;
  }
  changed_.notify_all();
  if (names != before) log_("⌨️ układ klawiatury sesji: " + names);
}

void WaylandKeymapWatch::takeLayout(size_t layout) {
  std::lock_guard lock(mutex_);
  keymap_.activeLayout = layout;
}

void WaylandKeymapWatch::keyboardGone() {
  std::lock_guard lock(mutex_);
  keymap_.live = false;
}

WaylandKeymapWatch::Keymap WaylandKeymapWatch::current() const {
  std::lock_guard lock(mutex_);
  return keymap_;
}

bool WaylandKeymapWatch::waitForKeymap(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return keymap_.live || ended_.load(); }) && keymap_.live;
}


}  // namespace tavlo

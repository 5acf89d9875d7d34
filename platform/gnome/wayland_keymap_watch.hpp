#pragma once
// The keymap of the Wayland session's seat, as the compositor hands it to every client with a keyboard:
// a connection of our own (WAYLAND_DISPLAY) on a thread of its own that binds the seat's keyboard and
// keeps the newest keymap, compiled for typing. Mutter sends a new keymap when the user's layouts
// change. The seat has a keyboard only while some device gives it one: on a machine without a keyboard
// of its own, only once a remote-desktop session has pressed a key (mutter makes its virtual keyboard
// then). The active layout comes only to a client with the keyboard focus (never this one, which has no
// window): it is known when several layouts are configured only if the compositor said so.
//
// The keymap comes from another process: one that does not compile, or is larger than
// XkbTextKeys::kMaxKeymapBytes, is logged and the previous one kept. Thread-safe.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/gnome/xkb_text_keys.hpp"
#include "platform/runtime/system_log.hpp"

namespace tavlo {

class WaylandKeymapWatch {
 public:
  struct Keymap {
    std::shared_ptr<const XkbTextKeys> keys;  // null before the first keymap
    std::optional<size_t> activeLayout;
    // The seat has a keyboard now, and `keys` came for it. Without one (a machine without a keyboard of
    // its own, between remote-desktop sessions) the last keymap is kept but may be out of date.
    bool live = false;
  };

  // Connects to `display` (empty: WAYLAND_DISPLAY). Null, with why in `error`, without a compositor
  // to reach.
  static std::unique_ptr<WaylandKeymapWatch> open(const std::string& display, LogSink log, std::string* error = nullptr);
  ~WaylandKeymapWatch();
  WaylandKeymapWatch(const WaylandKeymapWatch&) = delete;
  WaylandKeymapWatch& operator=(const WaylandKeymapWatch&) = delete;

  Keymap current() const;
  // Waits until a live keymap is there (or `timeout` passed, or the connection ended); whether one is.
  bool waitForKeymap(std::chrono::milliseconds timeout) const;
  // False once the compositor's connection ended (the last keymap stays).
  bool connected() const { return !ended_.load(); }

  struct Client;  // the Wayland objects and listeners (in the .cpp)

 private:
  friend class WaylandKeymapEvents;
  WaylandKeymapWatch(std::unique_ptr<Client> client, LogSink log);
  void run();
  void takeKeymap(std::shared_ptr<const XkbTextKeys> keys);
  void takeLayout(size_t layout);
  void keyboardGone();

  std::unique_ptr<Client> client_;
  const LogSink log_;
  int stopFd_ = -1;
  std::atomic<bool> ended_{false};
  std::thread thread_;

  mutable std::mutex mutex_;  // guards keymap_
  mutable std::condition_variable changed_;
  Keymap keymap_;
};

}  // namespace tavlo

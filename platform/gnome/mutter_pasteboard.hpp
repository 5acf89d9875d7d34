#pragma once
// The GNOME desktop's clipboard through mutter's remote-desktop clipboard. Mutter gives its clipboard
// only to a remote-desktop session (here one of its own, with a screen-cast session linked to it, as
// mutter wants, but no monitor), and GNOME Shell shows every such session in its "screen is being
// shared" indicator: so the pasteboard holds a session only while a client streams (holdSession and
// releaseSession, at the host's session start and end). Mutter closes it on a lock, the idle shield or
// the user's "Stop"; the next hold (the next client session, which mutter allows only after these)
// opens one anew. A session gives the seat a keyboard as it opens: mutter offers the clipboard to the
// application with the keyboard focus, which a desktop without a keyboard of its own (a headless GNOME)
// has only once a session has one. While a session is held, mutter reports every change of the
// clipboard's owner and hands over what is on it as a pipe per MIME type; what we put on it is served
// to a pasting application through a pipe mutter gives us per request, and mutter keeps a copy of its
// text for the desktop when the session ends.
//
// Our writes offer "application/x-tavlo-clip" beside their types: the marker that tells the bridge
// its own writes from the user's copies. The owner mutter reports as a session opens is what the
// clipboard held before it, not a change. A read is bounded in bytes (Pasteboard::maxItemBytes) and
// time; a promised file is fetched when an application first asks for the file list, on the serving
// thread, never on the bus's. Nothing waits on mutter or on a pasting application on the caller's
// thread: opening, closing and writing run on the pasteboard's own thread, and the pipes of pasting
// applications are fed by a PipeFeeder that gives up one that stops reading. Thread-safe.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/gnome/bus_connection.hpp"
#include "platform/gnome/mutter_remote_session.hpp"
#include "platform/gnome/pipe_feeder.hpp"
#include "platform/pasteboard/pasteboard.hpp"
#include "platform/runtime/serial_executor.hpp"
#include "platform/runtime/system_log.hpp"

namespace tavlo {

class MutterPasteboard final : public Pasteboard {
 public:
  // How long mutter's pipe may keep one step of a read waiting, and a whole read.
  static constexpr int readStepTimeoutMs = 3000;
  static constexpr int readTotalTimeoutMs = 10'000;
  // How long a pasting application may take nothing from its pipe before its paste is given up.
  static constexpr std::chrono::milliseconds writeStallLimit{10'000};
  // How long a read refused as one in parallel with the previous (still ending) is asked again.
  static constexpr int parallelReadRetryMs = 500;
  static constexpr const char* markerType = "application/x-tavlo-clip";

  // Null, with why in `error`, when mutter's remote desktop does not answer on `bus`, unless mutter
  // may come later (the shell still starting: its sessions are asked for once a client streams). Holds
  // no session yet.
  static std::unique_ptr<MutterPasteboard> open(std::shared_ptr<BusConnection> bus, std::string* error = nullptr,
                                                LogSink log = {}, bool mutterMayComeLater = false);
  ~MutterPasteboard() override;
  MutterPasteboard(const MutterPasteboard&) = delete;
  MutterPasteboard& operator=(const MutterPasteboard&) = delete;

  // A client streams: a session is opened unless one is held (one that mutter closed is replaced).
  void holdSession();
  // The client's session ended: the session is stopped. What we put on the clipboard goes with it
  // (mutter keeps a copy of its text for the desktop).
  void releaseSession();
  // Whether a session is held now, with its clipboard enabled.
  bool sessionOpen() const;
  // Waits (up to `limit`) until what the pasteboard's own thread was asked so far has run.
  bool settle(std::chrono::milliseconds limit);

  int64_t changeCount() const override;
  bool hasOwnMarker() const override;
  std::vector<std::filesystem::path> files() const override;
  std::optional<std::string> text() const override;
  std::optional<Bytes> png() const override;
  int64_t write(PasteboardContent content) override;

 private:
  struct Offer;
  struct State;
  MutterPasteboard(std::shared_ptr<BusConnection> bus, LogSink log);
  // On the pasteboard's own thread.
  void openSession();
  void closeSession();
  bool enableClipboard(const MutterRemoteSession& session, uint64_t generation, std::string& error);
  void publish(const std::shared_ptr<Offer>& offer, const std::vector<std::string>& types);
  // On the serving thread.
  void serve(const std::string& mimeType, uint32_t serial, uint64_t generation);
  // The clipboard's content of that type, read through mutter's pipe; empty when it is not offered,
  // no session is held, or the read failed or ran past its bounds (with a log line).
  std::optional<Bytes> read(const std::string& mimeType) const;
  std::vector<std::string> offeredTypes() const;
  std::shared_ptr<MutterRemoteSession> heldSession() const;
  void log(const std::string& line) const;

  const std::shared_ptr<BusConnection> bus_;
  const LogSink log_;
  // What the signal handlers and mutter's late answers update; they hold it weakly.
  const std::shared_ptr<State> state_;
  std::vector<uint64_t> subscriptions_;  // to the session held; the pasteboard's own thread only

  PipeFeeder feeder_;
  SerialExecutor serving_;  // mutter's requests for what we offer: may wait for a promised file
  SerialExecutor control_;  // last: opens, closes, writes; stops before the members its jobs use go
};

}  // namespace tavlo

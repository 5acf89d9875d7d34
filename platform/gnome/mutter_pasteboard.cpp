#include "platform/gnome/mutter_pasteboard.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/gnome/pipe_reader.hpp"
#include "platform/pasteboard/uri_list.hpp"

namespace tavlo {
namespace {

// Mutter's answer to a read while another is under way.
constexpr const char* kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";
constexpr const char* kTextType = "text/plain;charset=utf-8";
constexpr const char* kPlainTextType = "text/plain";
constexpr const char* kPngType = "image/png";
constexpr const char* kUriListType = "text/uri-list";
constexpr auto kStartTimeout = std::chrono::seconds(5);
// KEY_UNKNOWN: xkb's <I248>, which no layout gives a symbol, so it types nothing.
constexpr uint32_t kKeyWithoutSymbol = 240;

// Owns a descriptor mutter handed over.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int value) : fd(value) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int release() { return std::exchange(fd, -1); }
};

// The descriptor in a reply's first argument; -1 when there is none.
int descriptorIn(const std::optional<std::vector<BusValue>>& reply) {
  if (!reply || reply->empty() || reply->front().kind != BusValue::Kind::integer) return -1;
  return static_cast<int>(reply->front().integer);
}

std::shared_ptr<const Bytes> bytesOf(const std::string& text) {
  return std::make_shared<const Bytes>(text.begin(), text.end());
}

BusCall sessionCall(const MutterRemoteSession& session, const char* method) {
  return {mutter::kRemoteDesktopName, session.remoteDesktopPath(), mutter::kRemoteDesktopSession, method};
}

}  // namespace

// What we put on the clipboard, by MIME type; a promised file list is made on the first request.
struct MutterPasteboard::Offer {
  std::vector<std::pair<std::string, std::shared_ptr<const Bytes>>> items;
  std::shared_ptr<PasteboardFilePromise> promise;
  std::shared_ptr<const Bytes> promised;  // on the serving thread only; empty bytes: the fetch failed
};

struct MutterPasteboard::State {
  std::mutex mutex;  // guards the fields below
  std::shared_ptr<MutterRemoteSession> session;  // the session held, if any
  uint64_t generation = 0;   // counts sessions opened and closed: what concerns an older one is dropped
  bool absorbing = false;    // the owner reported as the clipboard is enabled is no change
  int publishing = 0;        // our writes that mutter has not answered yet
  int64_t changeCount = 0;
  std::vector<std::string> types;  // what the owner offers
  bool sessionOwns = false;        // we put it there
  std::shared_ptr<Offer> ours;     // what we serve while we own it

  void ownerChanged(const BusValue& options, uint64_t of) {
    std::vector<std::string> offered;
    // Mutter takes the list as "as" but reports it wrapped in a struct, "(as)": both are read.
    if (const BusValue* field = options.field("mime-types")) {
      const BusValue& list = field->size() == 1 && field->at(0).kind == BusValue::Kind::list ? field->at(0) : *field;
      for (const auto& type : list.items) offered.push_back(type.asText());
    }
    const BusValue* owner = options.field("session-is-owner");
    std::lock_guard lock(mutex);
    if (of != generation) return;
    types = std::move(offered);
    sessionOwns = owner && owner->asBool();
    // Our own writes were counted when they were made; what the clipboard held as the session opened
    // is not a change.
    if (sessionOwns || absorbing) return;
    // A report that mutter sent before it took our write tells of an owner already replaced by ours.
    if (publishing == 0) ours.reset();
    ++changeCount;
  }
};

std::unique_ptr<MutterPasteboard> MutterPasteboard::open(std::shared_ptr<BusConnection> bus, std::string* error,
                                                         LogSink log, bool mutterMayComeLater) {
  if (!bus) {
    if (error) *error = "no session bus";
    return nullptr;
  }
  if (!mutterMayComeLater && !bus->property(mutter::kRemoteDesktopName, mutter::kRemoteDesktopPath, mutter::kRemoteDesktopName, "Version",
                     error)) {
    return nullptr;
  }
  return std::unique_ptr<MutterPasteboard>(new MutterPasteboard(std::move(bus), std::move(log)));
}

MutterPasteboard::MutterPasteboard(std::shared_ptr<BusConnection> bus, LogSink log)
    : bus_(std::move(bus)),
      log_(std::move(log)),
      state_(std::make_shared<State>()),
      feeder_("tavlo.clipfeed", writeStallLimit),
      serving_("tavlo.clipboard"),
      control_("tavlo.clipctl") {}

MutterPasteboard::~MutterPasteboard() {
  control_.post([this] { closeSession(); });
  control_.shutdown();
  serving_.shutdown();
  // The feeder gives up the pipes still open as it goes.
}

void MutterPasteboard::log(const std::string& line) const {
  if (log_) log_(line);
}

void MutterPasteboard::holdSession() {
  control_.post([this] { openSession(); });
}

void MutterPasteboard::releaseSession() {
  control_.post([this] { closeSession(); });
}

bool MutterPasteboard::settle(std::chrono::milliseconds limit) { return control_.drainWithin(limit); }

std::shared_ptr<MutterRemoteSession> MutterPasteboard::heldSession() const {
  std::lock_guard lock(state_->mutex);
  return state_->session;
}

bool MutterPasteboard::sessionOpen() const {
  auto session = heldSession();
  return session && session->alive();
}

void MutterPasteboard::openSession() {
  if (sessionOpen()) return;
  closeSession();  // one that mutter closed, with its subscriptions
  std::string error;
  std::shared_ptr<MutterRemoteSession> session = MutterRemoteSession::create(bus_, &error);
  if (!session || !session->start(kStartTimeout, &error)) {
    log("📋 schowek GNOME: mutter nie otworzył sesji schowka (" + error + ") — schowek nieczynny do następnej sesji");
    if (session) session->stop();
    return;
  }
  // A Wayland application is offered the clipboard only while it has the keyboard focus, and a desktop
  // without a keyboard of its own (a headless GNOME) has no focus until mutter makes a session's virtual
  // keyboard at its first key: the keys of that first moment go to no one. A key that types nothing makes
  // this session's keyboard now, so that while the client streams the focused application is offered the
  // client's clipboard and gets the client's first keys (its Ctrl+V).
  session->keyboardKeycode(kKeyWithoutSymbol, true);
  session->keyboardKeycode(kKeyWithoutSymbol, false);
  session->flush();
  uint64_t generation = 0;
  {
    std::lock_guard lock(state_->mutex);
    generation = ++state_->generation;
    state_->absorbing = true;
  }
  const std::string& path = session->remoteDesktopPath();
  std::weak_ptr<State> weak = state_;
  subscriptions_.push_back(bus_->subscribe(
      {mutter::kRemoteDesktopName, path, mutter::kRemoteDesktopSession, "SelectionOwnerChanged"},
      [weak, generation](const BusSignal& signal) {
        auto state = weak.lock();
        if (state && !signal.arguments.empty()) state->ownerChanged(signal.arguments.front(), generation);
      }));
  subscriptions_.push_back(bus_->subscribe(
      {mutter::kRemoteDesktopName, path, mutter::kRemoteDesktopSession, "SelectionTransfer"},
      [this, generation](const BusSignal& signal) {
        if (signal.arguments.size() < 2) return;
        const std::string type = signal.arguments[0].asText();
        const int64_t serial = signal.arguments[1].asInt(-1);
        if (serial < 0 || serial > UINT32_MAX) return;
        // Serving may wait for a promised file: never on the bus's thread.
        serving_.post([this, type, serial, generation] { serve(type, static_cast<uint32_t>(serial), generation); });
      }));
  subscriptions_.push_back(bus_->subscribe(
      {mutter::kRemoteDesktopName, path, mutter::kRemoteDesktopSession, "Closed"},
      [this, weak, generation](const BusSignal&) {
        auto state = weak.lock();
        if (!state) return;
        {
          std::lock_guard lock(state->mutex);
          if (state->generation != generation) return;
          state->types.clear();
          state->sessionOwns = false;
          state->ours.reset();
        }
        log("📋 schowek GNOME: mutter zamknął sesję schowka (blokada, wygaszacz albo „Zatrzymaj”) — wróci z "
            "następną sesją klienta");
      }));
  if (!enableClipboard(*session, generation, error)) {
    log("📋 schowek GNOME: mutter nie włączył schowka (" + error + ") — schowek nieczynny do następnej sesji");
    for (uint64_t token : subscriptions_) bus_->unsubscribe(token);
    subscriptions_.clear();
    session->stop();
    return;
  }
  std::lock_guard lock(state_->mutex);
  state_->session = std::move(session);
}

bool MutterPasteboard::enableClipboard(const MutterRemoteSession& session, uint64_t generation, std::string& error) {
  // Mutter reports the clipboard's owner as it enables the clipboard, before its answer: the answer,
  // handed over after the signals that came before it, ends the report that is no change.
  auto answered = std::make_shared<std::promise<std::string>>();
  std::future<std::string> answer = answered->get_future();
  std::weak_ptr<State> weak = state_;
  bus_->callAsync(sessionCall(session, "EnableClipboard"), [](BusWriter& w) { w.options({}); },
                  [weak, generation, answered](std::optional<std::vector<BusValue>> reply, const std::string& why) {
                    if (auto state = weak.lock()) {
                      std::lock_guard lock(state->mutex);
                      if (state->generation == generation) state->absorbing = false;
                    }
                    answered->set_value(reply ? std::string() : why);
                  });
  if (answer.wait_for(std::chrono::milliseconds(BusConnection::kCallTimeoutMs)) != std::future_status::ready) {
    error = "no answer within " + std::to_string(BusConnection::kCallTimeoutMs) + " ms";
    return false;
  }
  error = answer.get();
  return error.empty();
}

void MutterPasteboard::closeSession() {
  for (uint64_t token : subscriptions_) bus_->unsubscribe(token);
  subscriptions_.clear();
  std::shared_ptr<MutterRemoteSession> session;
  {
    std::lock_guard lock(state_->mutex);
    session = std::move(state_->session);
    state_->session.reset();
    ++state_->generation;
    state_->absorbing = false;
    state_->publishing = 0;
    state_->types.clear();
    state_->sessionOwns = false;
    state_->ours.reset();
  }
  if (session) session->stop();
}

int64_t MutterPasteboard::changeCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->changeCount;
}

std::vector<std::string> MutterPasteboard::offeredTypes() const {
  std::lock_guard lock(state_->mutex);
  return state_->types;
}

bool MutterPasteboard::hasOwnMarker() const {
  const auto types = offeredTypes();
  return std::find(types.begin(), types.end(), markerType) != types.end();
}

std::optional<Bytes> MutterPasteboard::read(const std::string& mimeType) const {
  const auto types = offeredTypes();
  if (std::find(types.begin(), types.end(), mimeType) == types.end()) return std::nullopt;
  auto session = heldSession();
  if (!session || !session->alive()) return std::nullopt;  // none held, or mutter closed it
  std::string error;
  std::optional<std::vector<BusValue>> reply;
  // Mutter ends a transfer a moment after its reader saw the end of it: a read right after another is
  // refused as one in parallel until then, and is asked again.
  const auto refusedUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(parallelReadRetryMs);
  for (;;) {
    reply = bus_->call(sessionCall(*session, "SelectionRead"), [&](BusWriter& w) { w.text(mimeType); }, &error);
    if (reply || error.rfind(kLimitsExceeded, 0) != 0 || std::chrono::steady_clock::now() >= refusedUntil) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Descriptor pipe(descriptorIn(reply));
  if (pipe.fd < 0) {
    log("📋 schowek GNOME: odczyt " + mimeType + " odrzucony (" + error + ")");
    return std::nullopt;
  }
  PipeRead read = readWholePipe(pipe.fd, maxItemBytes, std::chrono::milliseconds(readStepTimeoutMs),
                                std::chrono::milliseconds(readTotalTimeoutMs));
  switch (read.outcome) {
    case PipeRead::Outcome::whole: return std::move(read.bytes);
    case PipeRead::Outcome::tooSlow: log("📋 schowek GNOME: " + mimeType + " nie nadszedł w czasie — pominięty"); break;
    case PipeRead::Outcome::tooLarge:
      log("📋 schowek GNOME: " + mimeType + " większy niż " + std::to_string(maxItemBytes) + " B — pominięty");
      break;
    case PipeRead::Outcome::failed: break;
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> MutterPasteboard::files() const {
  auto list = read(kUriListType);
  if (!list) return {};
  return parseFileUriList(std::string_view(reinterpret_cast<const char*>(list->data()), list->size()));
}

std::optional<std::string> MutterPasteboard::text() const {
  const auto types = offeredTypes();
  const bool utf8 = std::find(types.begin(), types.end(), kTextType) != types.end();
  auto bytes = read(utf8 ? kTextType : kPlainTextType);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::optional<Bytes> MutterPasteboard::png() const { return read(kPngType); }

int64_t MutterPasteboard::write(PasteboardContent content) {
  auto offer = std::make_shared<Offer>();
  if (content.text) {
    auto text = bytesOf(*content.text);
    offer->items.emplace_back(kTextType, text);
    offer->items.emplace_back(kPlainTextType, text);
  }
  if (content.png) offer->items.emplace_back(kPngType, std::make_shared<const Bytes>(std::move(*content.png)));
  if (content.data) {
    offer->items.emplace_back(content.data->first, std::make_shared<const Bytes>(std::move(content.data->second)));
  }
  if (!content.files.empty()) offer->items.emplace_back(kUriListType, bytesOf(formatFileUriList(content.files)));
  offer->promise = content.promise;
  offer->items.emplace_back(markerType, std::make_shared<const Bytes>(Bytes{0x01}));
  std::vector<std::string> types;
  for (const auto& [type, bytes] : offer->items) types.push_back(type);
  if (offer->promise && std::find(types.begin(), types.end(), kUriListType) == types.end()) {
    types.push_back(kUriListType);
  }
  int64_t count = 0;
  {
    std::lock_guard lock(state_->mutex);
    count = ++state_->changeCount;
  }
  // Mutter is told on the pasteboard's own thread, after a session that is opening has opened.
  control_.post([this, offer, types] { publish(offer, types); });
  return count;
}

void MutterPasteboard::publish(const std::shared_ptr<Offer>& offer, const std::vector<std::string>& types) {
  // None while no client streams, or after mutter closed the session (until the next client's).
  std::shared_ptr<MutterRemoteSession> session = sessionOpen() ? heldSession() : nullptr;
  uint64_t generation = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (session != state_->session) session.reset();  // closed meanwhile
    if (session) {
      // Served from now on: mutter asks for it as it takes the write, before it answers.
      state_->ours = offer;
      ++state_->publishing;
      generation = state_->generation;
    }
  }
  if (!session) {
    log("📋 schowek GNOME: brak sesji schowka — zawartość od klienta nie trafiła do schowka");
    return;
  }
  std::weak_ptr<State> weak = state_;
  bus_->callAsync(
      sessionCall(*session, "SetSelection"),
      [&](BusWriter& w) {
        w.open('a', "{sv}").open('e').text("mime-types").open('v', "as").open('a', "s");
        for (const auto& type : types) w.text(type);
        w.close().close().close().close();
      },
      [weak, generation, log = log_](std::optional<std::vector<BusValue>> reply, const std::string& error) {
        if (auto state = weak.lock()) {
          std::lock_guard lock(state->mutex);
          if (state->generation == generation && state->publishing > 0) --state->publishing;
        }
        if (!reply && log) log("📋 schowek GNOME: mutter nie przyjął zawartości (" + error + ")");
      });
}

void MutterPasteboard::serve(const std::string& mimeType, uint32_t serial, uint64_t generation) {
  std::shared_ptr<Offer> offer;
  std::shared_ptr<MutterRemoteSession> session;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->generation != generation) return;  // a request of a session no longer held
    offer = state_->ours;
    session = state_->session;
  }
  if (!session) return;
  std::shared_ptr<const Bytes> bytes;
  if (offer) {
    for (const auto& [type, item] : offer->items) {
      if (type == mimeType) bytes = item;
    }
    if (!bytes && mimeType == kUriListType && offer->promise) {
      if (!offer->promised) {
        auto path = offer->promise->fulfil ? offer->promise->fulfil() : std::nullopt;
        offer->promised = path ? bytesOf(formatFileUriList({*path})) : std::make_shared<const Bytes>();
      }
      if (!offer->promised->empty()) bytes = offer->promised;
    }
  }
  const BusCall done = sessionCall(*session, "SelectionWriteDone");
  Descriptor pipe(-1);
  if (bytes) pipe.fd = descriptorIn(bus_->call(sessionCall(*session, "SelectionWrite"), [&](BusWriter& w) { w.u32(serial); }));
  if (pipe.fd < 0) {
    bus_->send(done, [&](BusWriter& w) { w.u32(serial).boolean(false); });
    bus_->flush();
    return;
  }
  // The pasting application reads at its own pace: its pipe is fed apart, and the next request is
  // served meanwhile.
  feeder_.feed(pipe.release(), bytes, [bus = bus_, done, serial](bool written) {
    bus->send(done, [&](BusWriter& w) { w.u32(serial).boolean(written); });
    bus->flush();
  });
}

}  // namespace tavlo

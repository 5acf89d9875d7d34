#include "platform/gnome/bus_connection.hpp"

#include <dbus/dbus.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/runtime/session_bus_address.hpp"
#include "platform/runtime/thread_name.hpp"

namespace tavlo {
namespace {

// How long the dispatch thread lets libdbus wait for the connection's I/O when the socket has data: a
// caller waiting for its reply may hold it for a moment, and reads that data itself.
constexpr int kBusyIoWaitMs = 1;

struct BusError {
  DBusError e;
  BusError() { dbus_error_init(&e); }
  ~BusError() { dbus_error_free(&e); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  std::string text() const {
    if (!dbus_error_is_set(&e)) return "?";
    return std::string(e.name ? e.name : "") + ": " + (e.message ? e.message : "");
  }
};

using Message = std::unique_ptr<DBusMessage, decltype(&dbus_message_unref)>;

Message newCall(const BusCall& call) {
  return Message(dbus_message_new_method_call(call.destination.c_str(), call.path.c_str(),
                                              call.interface.empty() ? nullptr : call.interface.c_str(),
                                              call.method.c_str()),
                 &dbus_message_unref);
}

bool validCall(const BusCall& call) {
  return dbus_validate_bus_name(call.destination.c_str(), nullptr) && dbus_validate_path(call.path.c_str(), nullptr) &&
         (call.interface.empty() || dbus_validate_interface(call.interface.c_str(), nullptr)) &&
         dbus_validate_member(call.method.c_str(), nullptr);
}

// Mutter's signals name their sender by its unique name; a subscription names mutter's well-known one.
std::string ownerOf(DBusConnection* connection, const std::string& name) {
  if (name.empty() || name[0] == ':') return name;
  Message call(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner"),
               &dbus_message_unref);
  const char* n = name.c_str();
  dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &n, DBUS_TYPE_INVALID);
  BusError err;
  Message reply(dbus_connection_send_with_reply_and_block(connection, call.get(), BusConnection::kCallTimeoutMs, &err.e),
                &dbus_message_unref);
  const char* owner = nullptr;
  if (!reply || !dbus_message_get_args(reply.get(), nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID) || !owner) {
    return {};
  }
  return owner;
}

bool matches(const BusSignalMatch& match, const BusSignal& signal, const std::string& sender) {
  return (match.sender.empty() || match.sender == sender) && (match.path.empty() || match.path == signal.path) &&
         (match.interface.empty() || match.interface == signal.interface) &&
         (match.member.empty() || match.member == signal.member);
}

}  // namespace

std::shared_ptr<BusConnection> BusConnection::openSession(std::string* error) {
  if (!sessionBusNamed()) {
    if (error) *error = "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
    return nullptr;
  }
  // Opened by its address as it stands now: libdbus's own session bus lookup keeps the first address
  // it read for the life of the process.
  BusError err;
  DBusConnection* connection = dbus_connection_open_private(std::getenv("DBUS_SESSION_BUS_ADDRESS"), &err.e);
  if (connection && !dbus_bus_register(connection, &err.e)) {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    connection = nullptr;
  }
  if (!connection) {
    if (error) *error = err.text();
    return nullptr;
  }
  const int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    if (error) *error = std::string("eventfd: ") + std::strerror(errno);
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return nullptr;
  }
  dbus_connection_set_exit_on_disconnect(connection, false);
  return std::shared_ptr<BusConnection>(new BusConnection(connection, wakeFd));
}

// libdbus's filter: signals to their subscribers, calls answered; and its calls asking the dispatch
// thread to look at the connection again.
struct BusDispatch {
  static DBusHandlerResult filter(DBusConnection* connection, DBusMessage* message, void* self);
  // A message could not be written at once (the socket is full, or the dispatch thread was reading).
  static void wakeUp(void* self) { static_cast<BusConnection*>(self)->wake(); }
  // A caller's wait read messages that are not its reply: they are the dispatch thread's to hand out.
  static void dispatchStatus(DBusConnection*, DBusDispatchStatus status, void* self) {
    if (status == DBUS_DISPATCH_DATA_REMAINS) static_cast<BusConnection*>(self)->wake();
  }
};

BusConnection::BusConnection(DBusConnection* connection, int wakeFd) : connection_(connection), wakeFd_(wakeFd) {
  dbus_connection_add_filter(connection_, &BusDispatch::filter, this, nullptr);
  dbus_connection_set_wakeup_main_function(connection_, &BusDispatch::wakeUp, this, nullptr);
  dbus_connection_set_dispatch_status_function(connection_, &BusDispatch::dispatchStatus, this, nullptr);
  dispatcher_ = std::thread([this] { dispatchLoop(); });
}

BusConnection::~BusConnection() {
  stop_.store(true);
  wake();
  if (dispatcher_.joinable()) dispatcher_.join();
  dbus_connection_set_wakeup_main_function(connection_, nullptr, nullptr, nullptr);
  dbus_connection_set_dispatch_status_function(connection_, nullptr, nullptr, nullptr);
  dbus_connection_remove_filter(connection_, &BusDispatch::filter, this);
  dbus_connection_close(connection_);
  dbus_connection_unref(connection_);
  ::close(wakeFd_);
}

void BusConnection::wake() {
  const uint64_t one = 1;
  // A full counter (never, in practice) already wakes the poll.
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void BusConnection::dispatchLoop() {
  setCurrentThreadName("tavlo.dbus");
  int socket = -1;
  dbus_connection_get_socket(connection_, &socket);
  bool readable = false;
  while (!stop_.load()) {
    // Only when the socket has data does libdbus get a moment to wait for its I/O; otherwise it only
    // writes and reads what the socket takes and holds now. A sender finds the I/O free and writes its
    // message itself; one that finds it taken (or the socket full) wakes this thread through wakeFd_.
    dbus_connection_read_write(connection_, readable ? kBusyIoWaitMs : 0);
    // Dispatching (not popping messages) lets libdbus hand each reply to the call that waits for it.
    while (dbus_connection_dispatch(connection_) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    if (!dbus_connection_get_is_connected(connection_)) break;  // the Disconnected signal was handed out
    const short writing = dbus_connection_has_messages_to_send(connection_) ? POLLOUT : 0;
    pollfd waits[2] = {{wakeFd_, POLLIN, 0}, {socket, static_cast<short>(POLLIN | writing), 0}};
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) break;
    if (waits[0].revents & POLLIN) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &count, sizeof count);
    }
    readable = (waits[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
}

DBusHandlerResult BusDispatch::filter(DBusConnection* connection, DBusMessage* message, void* self) {
  const int type = dbus_message_get_type(message);
  if (type == DBUS_MESSAGE_TYPE_METHOD_CALL) {
    if (dbus_message_get_no_reply(message)) return DBUS_HANDLER_RESULT_HANDLED;
    // Nothing is served here: a caller is answered at once instead of waiting out its time-out.
    Message reply(dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_METHOD, "nothing is served here"),
                  &dbus_message_unref);
    if (reply) dbus_connection_send(connection, reply.get(), nullptr);
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  if (type != DBUS_MESSAGE_TYPE_SIGNAL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  const char* path = dbus_message_get_path(message);
  const char* interface = dbus_message_get_interface(message);
  const char* member = dbus_message_get_member(message);
  const char* sender = dbus_message_get_sender(message);
  BusSignal signal{path ? path : "", interface ? interface : "", member ? member : "", readBusArguments(message)};
  static_cast<BusConnection*>(self)->deliver(signal, sender ? sender : "");
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void BusConnection::deliver(const BusSignal& signal, const std::string& sender) {
  std::vector<std::pair<uint64_t, std::shared_ptr<SignalHandler>>> chosen;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [token, subscription] : subscriptions_) {
      if (matches(subscription.match, signal, sender)) chosen.emplace_back(token, subscription.handler);
    }
  }
  for (const auto& [token, handler] : chosen) {
    std::lock_guard running(delivering_);
    {
      std::lock_guard lock(mutex_);
      if (!subscriptions_.count(token)) continue;  // removed by an earlier handler of this signal
    }
    (*handler)(signal);
  }
}

std::optional<std::vector<BusValue>> BusConnection::call(const BusCall& call, const Arguments& arguments,
                                                         std::string* error, int timeoutMs) {
  if (!validCall(call)) {
    if (error) *error = "malformed call " + call.interface + "." + call.method;
    return std::nullopt;
  }
  Message message = newCall(call);
  if (!message) {
    if (error) *error = "out of memory";
    return std::nullopt;
  }
  if (arguments) {
    BusWriter writer(message.get());
    arguments(writer);
    if (!writer.ok()) {
      if (error) *error = "the arguments of " + call.method + " could not be written";
      return std::nullopt;
    }
  }
  BusError err;
  Message reply(dbus_connection_send_with_reply_and_block(connection_, message.get(), timeoutMs, &err.e),
                &dbus_message_unref);
  if (!reply) {
    if (error) *error = err.text();
    return std::nullopt;
  }
  return readBusArguments(reply.get());
}

namespace {

// A call under way without a waiting caller: whichever of libdbus's notification and the caller's own
// look at a reply that came early takes the reply, once.
struct PendingReply {
  BusConnection::Reply done;
  std::atomic<bool> taken{false};

  void take(DBusPendingCall* pending) {
    if (taken.exchange(true)) return;
    Message reply(dbus_pending_call_steal_reply(pending), &dbus_message_unref);
    BusError err;
    if (!reply) {
      done(std::nullopt, "no reply");
    } else if (dbus_set_error_from_message(&err.e, reply.get())) {
      done(std::nullopt, err.text());
    } else {
      done(readBusArguments(reply.get()), "");
    }
  }
  static void notify(DBusPendingCall* pending, void* self) { static_cast<PendingReply*>(self)->take(pending); }
  static void release(void* self) { delete static_cast<PendingReply*>(self); }
};

}  // namespace

void BusConnection::callAsync(const BusCall& call, const Arguments& arguments, Reply done) {
  if (!validCall(call)) return done(std::nullopt, "malformed call " + call.interface + "." + call.method);
  Message message = newCall(call);
  if (!message) return done(std::nullopt, "out of memory");
  if (arguments) {
    BusWriter writer(message.get());
    arguments(writer);
    if (!writer.ok()) return done(std::nullopt, "the arguments of " + call.method + " could not be written");
  }
  DBusPendingCall* pending = nullptr;
  // Its replies are handed out by dbus_connection_dispatch in the order they came, among the signals.
  if (!dbus_connection_send_with_reply(connection_, message.get(), &pending, DBUS_TIMEOUT_INFINITE) || !pending) {
    return done(std::nullopt, "the bus connection is closed");
  }
  auto* state = new PendingReply{std::move(done)};
  if (!dbus_pending_call_set_notify(pending, &PendingReply::notify, state, &PendingReply::release)) {
    state->done(std::nullopt, "out of memory");
    delete state;
    dbus_pending_call_cancel(pending);
  } else if (dbus_pending_call_get_completed(pending)) {
    // Dispatched before the notification was set: libdbus does not call it then.
    state->take(pending);
  }
  dbus_pending_call_unref(pending);
}

bool BusConnection::send(const BusCall& call, const Arguments& arguments) {
  if (!validCall(call)) return false;
  Message message = newCall(call);
  if (!message) return false;
  if (arguments) {
    BusWriter writer(message.get());
    arguments(writer);
    if (!writer.ok()) return false;
  }
  dbus_message_set_no_reply(message.get(), true);
  return dbus_connection_send(connection_, message.get(), nullptr);
}

void BusConnection::flush() { dbus_connection_flush(connection_); }

std::optional<BusValue> BusConnection::property(const std::string& destination, const std::string& path,
                                                const std::string& interface, const std::string& name,
                                                std::string* error) {
  auto reply = call({destination, path, DBUS_INTERFACE_PROPERTIES, "Get"},
                    [&](BusWriter& w) { w.text(interface).text(name); }, error);
  if (!reply || reply->empty()) return std::nullopt;
  return reply->front();
}

std::string BusConnection::matchRule(const BusSignalMatch& match) {
  std::string rule = "type='signal'";
  if (!match.sender.empty()) rule += ",sender='" + match.sender + "'";
  if (!match.path.empty()) rule += ",path='" + match.path + "'";
  if (!match.interface.empty()) rule += ",interface='" + match.interface + "'";
  if (!match.member.empty()) rule += ",member='" + match.member + "'";
  return rule;
}

uint64_t BusConnection::subscribe(BusSignalMatch match, SignalHandler handler) {
  // The bus daemon is asked for these signals by the name the caller gave; they arrive from its owner.
  Subscription subscription{match, matchRule(match), std::make_shared<SignalHandler>(std::move(handler))};
  dbus_bus_add_match(connection_, subscription.rule.c_str(), nullptr);
  subscription.match.sender = ownerOf(connection_, match.sender);
  std::lock_guard lock(mutex_);
  const uint64_t token = nextToken_++;
  subscriptions_.emplace(token, std::move(subscription));
  return token;
}

void BusConnection::unsubscribe(uint64_t token) {
  std::string rule;
  {
    std::lock_guard lock(mutex_);
    auto it = subscriptions_.find(token);
    if (it == subscriptions_.end()) return;
    rule = it->second.rule;
    subscriptions_.erase(it);
  }
  dbus_bus_remove_match(connection_, rule.c_str(), nullptr);
  // Wait for a handler that is running now (unless this is that handler's own thread).
  { std::lock_guard running(delivering_); }
}

bool BusConnection::connected() const { return dbus_connection_get_is_connected(connection_); }

std::string BusConnection::uniqueName() const {
  const char* name = dbus_bus_get_unique_name(connection_);
  return name ? name : "";
}

}  // namespace tavlo

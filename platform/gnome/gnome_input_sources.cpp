#include "platform/gnome/gnome_input_sources.hpp"

#include <gio/gio.h>

#include <algorithm>

#include "platform/runtime/session_bus_address.hpp"

namespace tavlo {
namespace {

constexpr const char* kSchema = "org.gnome.desktop.input-sources";
// GNOME Shell's KeyboardManager: four layouts a group, one of them kept for the language's own.
constexpr size_t kUserLayoutsPerGroup = 3;

// GSettings reads the user's settings through dconf, which follows their changes on GLib's shared
// session bus connection; GLib ends the process with SIGTERM when that connection's peer goes, and
// any SIGTERM is a quit. The session bus's end is the host's own to handle (it says goodbye and ends
// in order): the shared connection is made here, before dconf makes it, and told not to.
GDBusConnection* sharedSessionBusThatLetsTheProcessLive() {
  if (!sessionBusNamed()) return nullptr;  // GLib would launch one of its own
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus) g_dbus_connection_set_exit_on_close(bus, false);
  return bus;
}

std::vector<InputSource> sourcesIn(GSettings* settings, const char* key) {
  std::vector<InputSource> sources;
  GVariant* value = g_settings_get_value(settings, key);
  if (!value) return sources;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("a(ss)"))) {
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    const char* type = nullptr;
    const char* id = nullptr;
    while (g_variant_iter_next(&iter, "(&s&s)", &type, &id)) sources.push_back({type, id});
  }
  g_variant_unref(value);
  return sources;
}

}  // namespace

std::optional<ShellLayout> shellActiveLayout(const std::vector<InputSource>& sources,
                                             const std::vector<InputSource>& recentlyUsed, bool perWindow) {
  // An input method's layout is the engine's, which only IBus knows; a source per window follows the
  // focused window.
  if (perWindow || sources.empty()) return std::nullopt;
  if (std::any_of(sources.begin(), sources.end(), [](const InputSource& s) { return s.type != "xkb"; })) {
    return std::nullopt;
  }
  InputSource current = sources.front();
  for (const InputSource& used : recentlyUsed) {
    if (std::find(sources.begin(), sources.end(), used) != sources.end()) {
      current = used;
      break;
    }
  }
  // The layouts in the order of the sources, each once.
  std::vector<std::string> layouts;
  for (const InputSource& source : sources) {
    if (std::find(layouts.begin(), layouts.end(), source.id) == layouts.end()) layouts.push_back(source.id);
  }
  const auto place = static_cast<size_t>(std::find(layouts.begin(), layouts.end(), current.id) - layouts.begin());
  return ShellLayout{current, place % kUserLayoutsPerGroup};
}

std::unique_ptr<GnomeInputSources> GnomeInputSources::open() {
  GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
  GSettingsSchema* schema = schemas ? g_settings_schema_source_lookup(schemas, kSchema, true) : nullptr;
  if (!schema) return nullptr;
  g_settings_schema_unref(schema);
  GDBusConnection* bus = sharedSessionBusThatLetsTheProcessLive();
  return std::unique_ptr<GnomeInputSources>(new GnomeInputSources(g_settings_new(kSchema), bus));
}

GnomeInputSources::~GnomeInputSources() {
  g_object_unref(settings_);
  if (sessionBus_) g_object_unref(sessionBus_);
}

const std::string& GnomeInputSources::layoutName(const std::string& id) {
  auto found = names_.find(id);
  if (found != names_.end()) return found->second;
  // "de+nodeadkeys": the layout and its variant.
  const size_t plus = id.find('+');
  const auto keys = XkbTextKeys::fromNames(id.substr(0, plus), plus == std::string::npos ? "" : id.substr(plus + 1));
  return names_.emplace(id, keys && keys->layouts() == 1 ? keys->layoutNames().front() : "").first->second;
}

std::optional<size_t> GnomeInputSources::activeLayout(const XkbTextKeys& keys) {
  std::lock_guard lock(mutex_);
  const auto active = shellActiveLayout(sourcesIn(settings_, "sources"), sourcesIn(settings_, "mru-sources"),
                                        g_settings_get_boolean(settings_, "per-window"));
  if (!active || active->index >= keys.layouts()) return std::nullopt;
  const std::string& name = layoutName(active->source.id);
  if (name.empty() || keys.layoutNames()[active->index] != name) return std::nullopt;
  return active->index;
}

}  // namespace tavlo

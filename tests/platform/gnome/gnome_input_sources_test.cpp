// Which layout of GNOME Shell's keymap is active, as the user's input sources say: the current source
// (the most recently used one still configured) at its place in its group of three, confirmed by the
// keymap's own layout names; unknown with an input method or sources per window.
#include "platform/gnome/gnome_input_sources.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace tavlo {
namespace {

InputSource xkb(const std::string& id) { return {"xkb", id}; }

TEST(GnomeInputSources, TheCurrentSourceIsTheMostRecentlyUsedAtItsPlaceInItsGroupOfThree) {
  const std::vector<InputSource> sources = {xkb("pl"), xkb("us"), xkb("de"), xkb("fr"), xkb("us")};
  auto active = shellActiveLayout(sources, {}, false);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->source, xkb("pl"));
  EXPECT_EQ(active->index, 0u);
  // A recently used source no longer configured is passed over.
  active = shellActiveLayout(sources, {xkb("it"), xkb("de"), xkb("pl")}, false);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->source, xkb("de"));
  EXPECT_EQ(active->index, 2u);
  // The fourth layout opens the second group (a repeated source counts once).
  EXPECT_EQ(shellActiveLayout(sources, {xkb("fr")}, false)->index, 0u);
  EXPECT_FALSE(shellActiveLayout(sources, {}, true));
  EXPECT_FALSE(shellActiveLayout({xkb("pl"), {"ibus", "anthy"}}, {}, false));
  EXPECT_FALSE(shellActiveLayout({}, {}, false));
}

TEST(GnomeInputSources, TheSettingsSayWhichLayoutOfTheShellsKeymapIsActiveAndItsNameConfirmsIt) {
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  auto inputSources = GnomeInputSources::open();
  ASSERT_TRUE(inputSources) << "the org.gnome.desktop.input-sources schema is not installed";
  GSettings* settings = g_settings_new("org.gnome.desktop.input-sources");
  auto set = [&](const char* key, const char* text) {
    GVariant* value = g_variant_parse(G_VARIANT_TYPE("a(ss)"), text, nullptr, nullptr, nullptr);
    g_settings_set_value(settings, key, value);
    g_variant_unref(value);
  };
  // The shell's keymap for a Polish and a German source, the language's US layout added.
  auto shells = XkbTextKeys::fromNames("pl,de,us");
  ASSERT_TRUE(shells);
  set("sources", "[('xkb', 'pl'), ('xkb', 'de')]");
  set("mru-sources", "[('xkb', 'de'), ('xkb', 'pl')]");
  EXPECT_EQ(inputSources->activeLayout(*shells), 1u);
  set("mru-sources", "[('xkb', 'pl')]");
  EXPECT_EQ(inputSources->activeLayout(*shells), 0u);
  // A keymap whose layout at that place has another name is not the one the settings describe.
  auto other = XkbTextKeys::fromNames("fr,us");
  ASSERT_TRUE(other);
  EXPECT_FALSE(inputSources->activeLayout(*other));
  g_object_unref(settings);
}

}  // namespace
}  // namespace tavlo

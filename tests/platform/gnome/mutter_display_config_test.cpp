// What a failed layout call says: mutter gave no answer in time (it is stalled or going), which is not
// asked again and is logged as such, or mutter answered with a refusal (an old serial is retried once).
#include "platform/gnome/mutter_display_config.hpp"

#include <gtest/gtest.h>

namespace tavlo {
namespace {

TEST(MutterDisplayConfig, TellsACallMutterDidNotAnswerFromOneItRefused) {
  struct Row {
    const char* error;
    bool unanswered;
  };
  const Row rows[] = {
      {"org.freedesktop.DBus.Error.NoReply: Did not receive a reply. Possible causes include: the remote "
       "application did not send a reply, the message bus security policy blocked the reply, the reply timeout "
       "expired, or the network connection was broken.",
       true},
      {"org.freedesktop.DBus.Error.Timeout: Connection timed out", true},
      {"org.freedesktop.DBus.Error.AccessDenied: Logical monitors not adjacent", false},
      {"org.freedesktop.DBus.Error.InvalidArgs: The requested configuration is based on stale information", false},
      {"", false},
  };
  for (const Row& row : rows) EXPECT_EQ(MutterDisplayConfig::unanswered(row.error), row.unanswered) << row.error;
}

}  // namespace
}  // namespace tavlo

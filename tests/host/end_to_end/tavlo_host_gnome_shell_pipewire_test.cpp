// The session's PipeWire stops answering (hung, or frozen under a debugger) while mutter answers: the
// virtual monitor's stream never gets its node. The host refuses the client's hello, and its log names
// the screen cast's PipeWire as the cause, not mutter; once PipeWire answers again a client streams.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/host/end_to_end/gnome_shell_host_kit.hpp"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using endtoend::linesSoFar;

class GnomeShellWithoutPipeWire : public endtoend::GnomeShellHostTest {
 protected:
  void TearDown() override { shell.thawPipeWire(); }
};

TEST_F(GnomeShellWithoutPipeWire, AHelloIsRefusedAndTheLogBlamesTheScreenCastsPipeWireNotMutter) {
  ASSERT_TRUE(shell.freezePipeWire());
  {
    hosttest::HostTestClient client;
    std::string why;
    ASSERT_TRUE(connect(client, why)) << why;
    client.sendHello(clientWidth, clientHeight);
    // Each of the host's three tries waits for the stream's node (5 s).
    const auto hello = client.nextControlKeptAlive<vela::HostHello>(60s);
    ASSERT_TRUE(hello) << linesSoFar(*host);
    EXPECT_FALSE(hello->accepted);
    client.close();
  }
  const std::string lines = linesSoFar(*host);
  EXPECT_NE(lines.find("PipeWire przechwytywania ekranu nie odpowiada"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("mutter nie utworzył ekranu wirtualnego"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("mutter nie pokazał ekranu wirtualnego"), std::string::npos) << lines;

  ASSERT_TRUE(shell.thawPipeWire());
  Admitted admitted;
  ASSERT_NO_FATAL_FAILURE(stream(admitted, clientWidth, clientHeight));
  leave(admitted);
}

}  // namespace
}  // namespace tavlo

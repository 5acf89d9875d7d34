#pragma once
// A stranger who holds the host's key (it saw one handshake reply) floods the built host with fresh hellos
// while the owner's admitted device dials: the stranger at the device's own address, on its network (its
// /24, its /64, rotating through their addresses), anyone from many blocks, or, with the device relayed,
// through the relay from the address the relay names for the device; each hello names a device nobody
// admitted, a second path of a session that does not run, or nothing at all. The device, which the host
// accepted once before (maybe from another address of its block: a new lease, a new privacy address),
// must still get in, and the host must hold the bounds of every flood.
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "platform/x11/xcb_connection.hpp"
#include "tests/host/app/host_process.hpp"
#include "tests/host/end_to_end/end_to_end_kit.hpp"
#include "tests/host/end_to_end/keyed_hello_flood.hpp"
#include "tests/host/end_to_end/process_sampler.hpp"
#include "tests/host/end_to_end/streaming_clients.hpp"
#include "transport/relay.hpp"

namespace tavlo::endtoend {

struct StrangerFlood {
  const char* name;
  std::vector<std::string> sources;  // the stranger's addresses, taken in turn
  int hellosPerSecond;
  bool silent;  // keyed, then never a ClientHello
  // The device's tries under the flood: ten with its hello this long after its key, for each.
  std::vector<std::chrono::milliseconds> helloAfter;
  // What each keyed hello says first, unless silent.
  KeyedHelloFlood::First first = KeyedHelloFlood::First::clientHello;
  // Where the device dials from under the flood (it dials that address of the host, and the kernel
  // answers from it): empty, where it was accepted before; else a new address of that block.
  std::string newDeviceAddress = {};
  // The least of its ten tries accepted within 2 s each, and within 10 s dialling again after a failure.
  int acceptedWithinShortBound = 9;
  int acceptedDiallingAgain = 10;
};
// A case is named by its name in gtest's messages.
inline void PrintTo(const StrangerFlood& flood, std::ostream* out) { *out << flood.name; }

// The floods at the device's own address `own` within the address's keying allowance.
std::vector<StrangerFlood> floodsAtTheDevicesOwnAddress(const std::vector<std::string>& own);
// Those that key the whole allowance (unknown devices at the allowance) or whose rate is past it, where no
// host can key every hello the device's is among (the device, its hello closed unanswered, dials again at
// once): silent, or second paths naming no session.
std::vector<StrangerFlood> heavyFloodsAtTheDevicesOwnAddress(const std::vector<std::string>& own);

// The relay service both the device and the stranger reach the host through, and the host's ID there: the
// flood's first source is the address they dial the relay at, so the one the relay names for both.
struct RelayedPath {
  vela::RelayService service;
  std::string hostId;
};

// The admitted device from `hostAddress` (the kernel answers from the address dialled) against a host
// whose figures before were `before`: a few calm tries (the host learns its address), then the flood
// alone (its CPU, log and threads measured), then the device's tries under it. The figures are printed
// and recorded as test properties and checked: threads within idle + 40, CPU under the flood's bound
// (normal build), log under 60 KiB a minute, the device accepted in 9 of 10 tries within 2 s each; and SIGTERM
// then ends the host within 15 s. With `relayed`, the device and the stranger come through that relay
// instead.
void expectAdmittedDeviceInUnder(const StrangerFlood& flood, HostProcess& host, const KeyedHost& started,
                                 const std::string& hostAddress, const ProcessFigures& before,
                                 const XcbConnection* screen, const RelayedPath* relayed = nullptr);

// How long a flood runs alone, before any honest client comes: what it costs is measured over it.
inline constexpr std::chrono::seconds floodAlone{5};

// What a flood alone cost the host, from its `start` to floodAlone later (this call waits until then).
struct AloneFigures {
  double seconds = 0;
  double cpu = 0;  // cores
  double logPerMinute = 0;
  std::string log;
  ProcessFigures peak;
};
AloneFigures floodAloneFigures(HostProcess& host, ProcessSampler& sampler, std::chrono::steady_clock::time_point start,
                               double cpuAtStart, size_t outputBefore);

// The admitted device's ten tries under a flood that runs, each with its hello `helloAfter` after its key,
// checked to be accepted in `acceptedWithinShortBound` of 10 within 2 s each (the sanitizer's host: 6 s, as
// it starts each session several times slower) and in `acceptedDiallingAgain` within 10 s (30 s), a try that
// failed dialling again as a client does; a failure shows the host's output from `outputFrom`.
DeviceTries expectAdmittedDeviceGetsIn(const StreamingClients& plan, std::chrono::milliseconds helloAfter,
                                       HostProcess& host, size_t outputFrom, int acceptedWithinShortBound = 9,
                                       int acceptedDiallingAgain = 10);

}  // namespace tavlo::endtoend

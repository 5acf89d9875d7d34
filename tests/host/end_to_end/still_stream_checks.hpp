#pragma once
// What a client of the built host gets of a still desktop (an X display the capture reports idle, a mutter
// that draws nothing): the checks the X11 and the GNOME end-to-end tests share. Both print their figures.
#include <chrono>
#include <cstdint>

#include "platform/runtime/bytes.hpp"
#include "tests/host/app/host_process.hpp"
#include "tests/host/end_to_end/end_to_end_kit.hpp"
#include "tests/host/end_to_end/host_test_client.hpp"

namespace tavlo::hosttest {

// How soon a keyframe answers once it is due (the request's gap passed, the returning client admitted);
// AddressSanitizer's host runs slower.
inline constexpr std::chrono::milliseconds stillAnswerSlack{endtoend::residentSetIsMeaningful ? 200 : 600};
inline constexpr std::chrono::milliseconds warmAnswerWithin{1000};

// Two keyframe requests half a second apart, the second within the limit's gap after the first: the first
// is answered at once, the second by a keyframe once the gap has passed (the limit's gap for the first
// keyframe's size on a link the host has no reports of), within stillAnswerSlack of it: within the gap
// plus the slack of the first keyframe, whose encoding the second's takes again.
void expectTheSecondOfTwoRequestsAnsweredAfterTheGap(HostTestClient& client, uint16_t generation, HostProcess& host);

// `client` (admitted, its display still) goes without a goodbye, so the host parks its engines, and the
// same device comes back with a window of width × height: its configuration and a keyframe of that size
// come within warmAnswerWithin of its admission, without a request. The returning client is left in
// `returned`.
void expectAWarmReturnAnsweredAtOnce(HostTestClient& client, HostTestClient& returned, uint16_t base, const Bytes& key,
                                     HostProcess& host, uint16_t width, uint16_t height);

}  // namespace tavlo::hosttest

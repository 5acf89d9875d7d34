#pragma once
// What a screen-cast consumer offers its producer: the picture's format (BGRx and its kin at one size,
// and the frame rates), then, once a format is agreed, its buffers and their metadata (a header and the
// pointer).
#include <spa/pod/builder.h>

#include "platform/gnome/pipewire_screen_stream.hpp"

namespace tavlo {

inline constexpr int kScreenCastBufferParams = 3;

// The format offered for a picture of `size`, with a maximum frame rate of
// PipeWireScreenStream::kMaxFramesPerSecond.
const spa_pod* screenCastFormat(spa_pod_builder& builder, PixelSize size);
// The buffers and metadata asked for, into `params`.
void screenCastBufferParams(spa_pod_builder& builder, const spa_pod* (&params)[kScreenCastBufferParams]);

}  // namespace tavlo

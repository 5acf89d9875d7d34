#include "platform/gnome/screen_cast_params.hpp"

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>

namespace tavlo {
namespace {

constexpr uint32_t kMaxFramerate = 1000;
constexpr uint32_t kPreferredFramerate = 60;
// Room for the pointer's bitmap: mutter offers a fixed 384 × 384 (its largest sprite at scale 3).
constexpr int32_t kMaxCursorMetaSide = 512;

constexpr int32_t cursorMetaSize(int32_t width, int32_t height) {
  return static_cast<int32_t>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + width * height * 4;
}

}  // namespace

const spa_pod* screenCastFormat(spa_pod_builder& builder, PixelSize size) {
  spa_rectangle rectangle{static_cast<uint32_t>(size.width), static_cast<uint32_t>(size.height)};
  spa_fraction preferred{kPreferredFramerate, 1}, slowest{0, 1}, fastest{kMaxFramerate, 1};
  // The maximum's range starts at the rate wanted: mutter's own range starts lower, and its default (60)
  // would be agreed on otherwise.
  spa_fraction maxRate{PipeWireScreenStream::kMaxFramesPerSecond, 1};
  // Mutter announces a frame rate of 0/1 (frames on damage), hence the range down to 0.
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&rectangle), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&preferred, &slowest, &fastest), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&maxRate, &maxRate, &fastest)));
}

void screenCastBufferParams(spa_pod_builder& builder, const spa_pod* (&params)[kScreenCastBufferParams]) {
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
      SPA_PARAM_META_size,
      SPA_POD_CHOICE_RANGE_Int(cursorMetaSize(64, 64), cursorMetaSize(1, 1),
                               cursorMetaSize(kMaxCursorMetaSide, kMaxCursorMetaSide))));
}

}  // namespace tavlo

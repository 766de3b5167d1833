// FFmpeg's functions as the player calls them: ff::name(...) for FFmpeg's
// name(...). Where FFmpeg comes as shared libraries (Linux) they are loaded
// the first time they are needed, not with the program: with what they pull
// in (over a hundred libraries) they took a sixth of the time to the first
// frame, and made linking the OpenGL driver slower too. Where FFmpeg is
// linked into the program (Windows) the calls go straight to it.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

#include <expected>
#include <string>
#include <utility>

// Every FFmpeg function the player calls, with the library that has it.
#define TOLVAREN_FFMPEG_FUNCTIONS(X)                                         \
    X(avutil, av_channel_layout_check)                                       \
    X(avutil, av_channel_layout_compare)                                     \
    X(avutil, av_channel_layout_copy)                                        \
    X(avutil, av_channel_layout_default)                                     \
    X(avutil, av_channel_layout_uninit)                                      \
    X(avutil, av_dict_get)                                                   \
    X(avutil, av_frame_alloc)                                                \
    X(avutil, av_frame_free)                                                 \
    X(avutil, av_frame_unref)                                                \
    X(avutil, av_free)                                                       \
    X(avutil, av_freep)                                                      \
    X(avutil, av_get_bytes_per_sample)                                       \
    X(avutil, av_log_set_level)                                              \
    X(avutil, av_malloc)                                                     \
    X(avutil, av_rescale)                                                    \
    X(avutil, av_rescale_q)                                                  \
    X(avutil, av_sample_fmt_is_planar)                                       \
    X(avutil, av_strerror)                                                   \
    X(swresample, swr_alloc_set_opts2)                                       \
    X(swresample, swr_convert)                                               \
    X(swresample, swr_free)                                                  \
    X(swresample, swr_get_out_samples)                                       \
    X(swresample, swr_init)                                                  \
    X(avcodec, av_packet_alloc)                                              \
    X(avcodec, av_packet_free)                                               \
    X(avcodec, av_packet_unref)                                              \
    X(avcodec, avcodec_alloc_context3)                                       \
    X(avcodec, avcodec_flush_buffers)                                        \
    X(avcodec, avcodec_free_context)                                         \
    X(avcodec, avcodec_open2)                                                \
    X(avcodec, avcodec_parameters_to_context)                                \
    X(avcodec, avcodec_receive_frame)                                        \
    X(avcodec, avcodec_send_packet)                                          \
    X(avformat, av_find_best_stream)                                         \
    X(avformat, av_read_frame)                                               \
    X(avformat, avformat_alloc_context)                                      \
    X(avformat, avformat_close_input)                                        \
    X(avformat, avformat_find_stream_info)                                   \
    X(avformat, avformat_open_input)                                         \
    X(avformat, avformat_seek_file)                                          \
    X(avformat, avio_alloc_context)                                          \
    X(avformat, avio_context_free)

namespace tolvaren::ff {

struct Functions {
#define TOLVAREN_FFMPEG_POINTER(lib, name) decltype(&::name) name = nullptr;
    TOLVAREN_FFMPEG_FUNCTIONS(TOLVAREN_FFMPEG_POINTER)
#undef TOLVAREN_FFMPEG_POINTER
};

// Makes FFmpeg ready to call: loads its libraries the first time (later
// calls return the first call's result at once). Fails with the reason when
// a library or one of its functions is missing. Any thread.
std::expected<void, std::string> load();

// The functions; valid once load() succeeded.
const Functions& functions() noexcept;

// An AVIOContext's read and seek callbacks over an open std::FILE* (its
// opaque pointer): FFmpeg reads files through the program's own file layer,
// which opens any path the system can (wide paths on Windows).
int read_stdio(void* opaque, uint8_t* buf, int size);
int64_t seek_stdio(void* opaque, int64_t offset, int whence);

#define TOLVAREN_FFMPEG_CALL(lib, name)                              \
    template <class... Args>                                         \
    inline auto name(Args&&... args) {                               \
        return functions().name(std::forward<Args>(args)...);        \
    }
TOLVAREN_FFMPEG_FUNCTIONS(TOLVAREN_FFMPEG_CALL)
#undef TOLVAREN_FFMPEG_CALL

}  // namespace tolvaren::ff

// Decoding a file with FFmpeg, for the check of a rewritten copy.
#include "retag/decoded_audio.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "audio/ffmpeg.h"
#include "platform/file_io.h"

namespace tolvaren {

namespace {

constexpr int kReadBufferSize = 64 * 1024;

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
// Frees the buffer before the context that points to it. The pointer is passed by value, so FFmpeg
// clears only this local copy.
struct AvioFree {
    void operator()(AVIOContext* c) const noexcept {
        // The context's buffer may have been replaced by FFmpeg: free the current one.
        ff::av_freep(&c->buffer);
        ff::avio_context_free(&c);
    }
};
struct FormatClose {
    void operator()(AVFormatContext* c) const noexcept { ff::avformat_close_input(&c); }
};
struct CodecFree {
    void operator()(AVCodecContext* c) const noexcept { ff::avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const noexcept { ff::av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const noexcept { ff::av_packet_free(&p); }
};

// The buffer starts zeroed, so the text is terminated whatever av_strerror does with it.
std::string error_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    ff::av_strerror(err, buf, sizeof buf);
    return buf;
}

// Two running FNV-1a digests with different starting points: a chance match
// of both is out of reach for files that differ.
struct Digest {
    uint64_t a = 0xcbf29ce484222325ull;
    uint64_t b = 0x84222325cbf29ce4ull;
    // The result depends on the order of the bytes and not on how they are split between calls:
    // adding 4 bytes and then 4 more equals adding the 8 at once.
    void add(const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            a = (a ^ p[i]) * 0x100000001b3ull;
            b = (b ^ p[i]) * 0x100000001b3ull;
        }
    }
    void add_value(int64_t v) { add(reinterpret_cast<const uint8_t*>(&v), sizeof v); }
};

// Adds every frame the decoder has ready.
void take_frames(AVCodecContext& codec, AVFrame& frame, Digest& digest, DecodedAudio& out) {
    // Any non-zero result ends the loop, such as the decoder asking for more input or being fully
    // drained.
    while (ff::avcodec_receive_frame(&codec, &frame) == 0) {
        const int channels = frame.ch_layout.nb_channels;
        const int bytes = ff::av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame.format));
        const auto samples = static_cast<size_t>(frame.nb_samples);
        // Planar formats keep a plane for each channel, packed ones interleave the channels in the
        // first. For 1024 samples of 16-bit stereo, planar gives 2048 bytes a plane and packed
        // gives 1024 * 2 * 2 = 4096 in one.
        if (ff::av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame.format))) {
            for (int c = 0; c < channels && c < AV_NUM_DATA_POINTERS; ++c)
                digest.add(frame.extended_data[c], samples * static_cast<size_t>(bytes));
        } else {
            digest.add(frame.extended_data[0], samples * static_cast<size_t>(bytes) * static_cast<size_t>(channels));
        }
        // Counts per channel, so a stereo frame of 1024 samples adds 1024.
        out.samples += samples;
        ff::av_frame_unref(&frame);
    }
}

}  // namespace

// Opens the file through stdio callbacks, lets FFmpeg recognise the format, then feeds the packets
// of one audio stream to the decoder and digests what comes out. The owners are declared in the
// order file, I/O context, format, codec, so they are released in reverse: the format context goes
// while its I/O context still exists, and that one while the file is still open.
std::expected<DecodedAudio, std::string> decode_audio(const std::filesystem::path& file) {
    if (auto loaded = ff::load(); !loaded) return std::unexpected("cannot load FFmpeg: " + loaded.error());
    // FFmpeg's log lines would clutter standard error; failures come back as values.
    static const bool quiet = (ff::av_log_set_level(AV_LOG_QUIET), true);
    (void)quiet;

    std::unique_ptr<std::FILE, FileCloser> f(platform::open_file(file, false));
    if (!f) return std::unexpected(std::string(std::strerror(errno)));
    auto* buffer = static_cast<unsigned char*>(ff::av_malloc(kReadBufferSize));
    if (buffer == nullptr) return std::unexpected(std::string("out of memory"));
    std::unique_ptr<AVIOContext, AvioFree> avio(
        ff::avio_alloc_context(buffer, kReadBufferSize, 0, f.get(), ff::read_stdio, nullptr, ff::seek_stdio));
    // Without a context nothing owns the buffer yet, so it is freed by hand here; from then on
    // AvioFree does it.
    if (!avio) {
        ff::av_free(buffer);
        return std::unexpected(std::string("out of memory"));
    }
    AVFormatContext* fmt = ff::avformat_alloc_context();
    if (fmt == nullptr) return std::unexpected(std::string("out of memory"));
    fmt->pb = avio.get();
    // Tells FFmpeg that the I/O context belongs to the caller, so closing the format leaves it to
    // `avio`.
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    // On failure FFmpeg frees `fmt`.
    if (int r = ff::avformat_open_input(&fmt, nullptr, nullptr, nullptr); r < 0)
        return std::unexpected("unrecognised format: " + error_text(r));
    // Ownership is taken only after a successful open, since a failed one has already freed the
    // context.
    std::unique_ptr<AVFormatContext, FormatClose> format(fmt);
    if (int r = ff::avformat_find_stream_info(fmt, nullptr); r < 0)
        return std::unexpected("unreadable stream: " + error_text(r));
    const AVCodec* decoder = nullptr;
    // The two -1 arguments leave the choice of stream to FFmpeg's own ranking, which also supplies
    // the matching decoder.
    const int stream = ff::av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (stream < 0 || decoder == nullptr) return std::unexpected(std::string("no audio stream"));
    std::unique_ptr<AVCodecContext, CodecFree> codec(ff::avcodec_alloc_context3(decoder));
    if (!codec) return std::unexpected(std::string("out of memory"));
    if (ff::avcodec_parameters_to_context(codec.get(), fmt->streams[stream]->codecpar) < 0)
        return std::unexpected(std::string("bad codec parameters"));
    codec->pkt_timebase = fmt->streams[stream]->time_base;
    if (int r = ff::avcodec_open2(codec.get(), decoder, nullptr); r < 0)
        return std::unexpected("cannot open the decoder: " + error_text(r));
    std::unique_ptr<AVFrame, FrameFree> frame(ff::av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> packet(ff::av_packet_alloc());
    if (!frame || !packet) return std::unexpected(std::string("out of memory"));

    DecodedAudio out;
    Digest digest;
    for (;;) {
        const int r = ff::av_read_frame(fmt, packet.get());
        if (r == AVERROR_EOF) break;
        if (r < 0) {
            // A read error of the file itself: nothing can be said of its audio.
            if (r == AVERROR(EIO) && std::ferror(f.get())) return std::unexpected("read error: " + error_text(r));
            // Another failure ends the reading but not the check: its code joins the digest, so
            // two files that stop with the same error after the same audio still match.
            digest.add_value(r);
            break;
        }
        if (packet->stream_index == stream) {
            // take_frames empties the decoder after each packet, so it has room for the next one,
            // and a negative result here tells of the packet and not of a full queue.
            if (const int sent = ff::avcodec_send_packet(codec.get(), packet.get()); sent < 0) digest.add_value(sent);
            take_frames(*codec, *frame, digest, out);
        }
        // Packets of other streams, such as cover art, have to be released too before the packet
        // is reused.
        ff::av_packet_unref(packet.get());
    }
    // Decoders may hold frames back. The null packet marks the end of input and makes them hand
    // over the rest, without which the last samples would be missing from the digest.
    ff::avcodec_send_packet(codec.get(), nullptr);  // drain what the decoder holds
    take_frames(*codec, *frame, digest, out);
    out.digest = digest.a;
    out.digest2 = digest.b;
    return out;
}

}  // namespace tolvaren

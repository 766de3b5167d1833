// The cover of the playing track: the first picture of the file's chosen tag,
// decoded on the "art-loader" thread and sent to the UI thread, which makes a
// texture of it. Nothing here touches the GPU.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cover/image.h"
#include "platform/threads.h"
#include "util/channel.h"

namespace tolvaren {

// A decoded cover: 8-bit RGBA, not premultiplied, rows from the top;
// pixels.size() == width * height * 4.
struct CoverImage {
    std::vector<uint8_t> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
};

// No cover is kept larger than this on either side: it is drawn at 228 px at
// most, and a 2048 x 2048 texture (16 MiB) is within every GPU's limits.
inline constexpr uint32_t COVER_MAX_SIDE = 2048;

struct CoverLimits {
    // The renderer's largest texture side (GL_MAX_TEXTURE_SIZE). A picture
    // larger than this or than COVER_MAX_SIDE on either side is scaled down
    // to fit, its aspect kept.
    uint32_t max_side = COVER_MAX_SIDE;
};

// Decodes a picture's bytes when they are PNG or JPEG (told by their
// signature), scaled down to the limits while decoding. The error says why
// not: another format, a declared size of more than 2^31 pixels, a decode
// that would need more than 64 MiB of working memory (a very wide PNG, a
// huge progressive JPEG: see DecodeLimits), a progressive JPEG of more than
// 64 scans, corrupt or truncated data, or `cancel` set while decoding.
// Any thread.
std::expected<CoverImage, ImageError> decode_cover(std::span<const uint8_t> bytes, const CoverLimits& limits = {},
                                                   const std::atomic<bool>* cancel = nullptr);

// The picture kept beside a track that has none of its own: the first of the
// names "cover", "folder", "front" and "album" (in that order; any case) with
// the extension ".jpg", ".jpeg" or ".png" (in that order; any case) among the
// regular files of the track's folder; when there is none and the folder is
// a disc folder of an album ("CD1", "Disc 2", "disk 03"), the same in its
// parent folder. None when neither has one. Any thread.
std::optional<std::filesystem::path> folder_cover_file(const std::filesystem::path& track);

// Whether a folder's name marks one disc of an album: "cd", "disc" or "disk"
// (any case), then a number, with or without a space, "-" or "_" between.
bool is_disc_folder_name(const std::filesystem::path& name);

// A picture file larger than this is not read (no cover picture comes near).
inline constexpr uintmax_t kMaxFolderCoverBytes = 64u << 20;

// Reads the file's cover: opens it read-only as the format its extension
// names, takes the chosen tag's (the primary tag, else the first) first
// picture whatever its type, and decodes it with decode_cover. A file
// without such a picture (or that cannot be parsed) takes the picture
// folder_cover_file finds instead; an embedded picture always wins, even
// one that cannot be decoded. None when there is no picture, or the one
// found cannot be read or decoded. Any thread (the "art-loader" thread).
std::optional<CoverImage> read_cover(const std::filesystem::path& path, const CoverLimits& limits = {},
                                     const std::atomic<bool>* cancel = nullptr);

// One load: reads the cover of `path` and sends the result, a CoverImage or
// none, as the one message of `tx`; a failed send (the UI thread has moved on
// and dropped the receiver) is ignored. When the receiver is already gone by
// the time the picture would be decoded, the decode is skipped and none is
// sent; when `cancel` is set during the decode, it stops and none is sent.
// Returning drops `tx`. Any thread (the "art-loader" thread).
void load_cover(std::filesystem::path path, Sender<std::optional<CoverImage>> tx, CoverLimits limits = {},
                const std::atomic<bool>* cancel = nullptr);

// The "art-loader" thread: one long-lived worker that runs load_cover for the
// latest request only. A request that arrives while another waits replaces
// it (the older one's sender is dropped, so its receiver finds the channel
// closed without a message), and one that arrives during a decode stops that
// decode; so at most one picture is decoded at a time, and quick track
// changes cost one decode, not one thread and one picture each.
class CoverLoader {
public:
    using Result = std::optional<CoverImage>;

    // Starts the thread (one that cannot be started is fatal,
    // platform::spawn_worker). UI thread.
    static CoverLoader start();

    CoverLoader(CoverLoader&& other) noexcept;
    CoverLoader& operator=(CoverLoader&& other) noexcept;
    CoverLoader(const CoverLoader&) = delete;
    CoverLoader& operator=(const CoverLoader&) = delete;
    // Stops the thread (the decode under way included) and waits for it.
    ~CoverLoader();

    // Asks for the cover of `path`, to be sent on `tx`; any earlier request
    // is dropped, waiting or under way. UI thread.
    void request(std::filesystem::path path, Sender<Result> tx, CoverLimits limits = {});
    // Drops the waiting request and stops the decode under way. UI thread.
    void cancel();
    // Tells the thread to stop after what it is doing, stopping a decode
    // under way, without waiting for it. UI thread.
    void stop() noexcept;

private:
    struct Shared;
    CoverLoader(std::shared_ptr<Shared> shared, platform::Worker worker) noexcept;
    void join() noexcept;

    std::shared_ptr<Shared> shared_;
    platform::Worker worker_;
};

}  // namespace tolvaren

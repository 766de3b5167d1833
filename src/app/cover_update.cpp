// The current track's cover as the UI thread sees it: starting a load on an
// "art-loader" thread when the current track changes, and turning the result
// into the texture "album_art".
#include <system_error>
#include <thread>

#include "app/app.h"
#include "platform/platform.h"

namespace tolvaren {

void App::release_cover() {
    if (cover && textures.release) textures.release(*cover);
    cover.reset();
}

void App::start_cover_load() {
    if (art_track == transport.current) return;
    art_track = transport.current;
    // The old picture goes at once (the placeholder shows); a load still
    // running for the previous track can no longer deliver.
    release_cover();
    art_rx.reset();
    if (!transport.current || *transport.current >= tracks().size()) return;
    Channel<std::optional<CoverImage>> channel = make_channel<std::optional<CoverImage>>(wake_);
    art_rx = std::move(channel.rx);
    try {
        std::thread([path = tracks()[*transport.current].fs_path(), tx = std::move(channel.tx),
                     limits = cover_limits]() mutable {
            platform::set_thread_name("art-loader");
            load_cover(std::move(path), std::move(tx), limits);
        }).detach();
    } catch (const std::system_error&) {
        // No cover; the next apply_cover finds the channel closed.
    }
}

void App::apply_cover() {
    if (!art_rx) return;
    auto msg = art_rx->try_recv();
    if (msg.is_empty()) return;
    art_rx.reset();
    if (msg.is_closed() || !msg.value()) return;
    const CoverImage& image = *msg.value();
    release_cover();
    if (textures.create) cover = textures.create("album_art", image.pixels.data(), image.width, image.height);
}

}  // namespace tolvaren

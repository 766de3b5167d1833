// The current track's cover as the UI thread sees it: asking the
// "art-loader" thread for it when the current track changes, and turning the
// result into the texture "album_art".
#include <utility>

#include "app/app.h"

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
    if (!transport.current || *transport.current >= tracks().size()) {
        if (art_loader) art_loader->cancel();
        return;
    }
    if (!art_loader) art_loader.emplace(CoverLoader::start());
    Channel<std::optional<CoverImage>> channel = make_channel<std::optional<CoverImage>>(wake_);
    art_rx = std::move(channel.rx);
    art_loader->request(tracks()[*transport.current].fs_path(), std::move(channel.tx), cover_limits);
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

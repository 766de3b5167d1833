// The current track's cover as the UI thread sees it: asking the
// "art-loader" thread for it when the current track changes, and turning the
// result into the texture "album_art".
#include "app/cover_slot.h"

#include <utility>

namespace tolvaren {

void CoverSlot::release() {
    if (texture && textures.release) textures.release(*texture);
    texture.reset();
}

void CoverSlot::follow(std::optional<size_t> current, const TrackStore& tracks,
                       const std::function<void()>& wake) {
    if (track_ == current) return;
    track_ = current;
    // The old picture goes at once (the placeholder shows); a load still
    // running for the previous track can no longer deliver.
    release();
    rx_.reset();
    if (!current || *current >= tracks.size()) {
        if (loader_) loader_->cancel();
        return;
    }
    if (!loader_) loader_.emplace(CoverLoader::start());
    Channel<std::optional<CoverImage>> channel = make_channel<std::optional<CoverImage>>(wake);
    rx_ = std::move(channel.rx);
    loader_->request(tracks[*current].fs_path(), std::move(channel.tx), limits);
}

void CoverSlot::apply() {
    if (!rx_) return;
    auto msg = rx_->try_recv();
    if (msg.is_empty()) return;
    rx_.reset();
    if (msg.is_closed() || !msg.value()) return;
    const CoverImage& image = *msg.value();
    release();
    if (textures.create) texture = textures.create("album_art", image.pixels.data(), image.width, image.height);
}

}  // namespace tolvaren

// The current track's cover: asks the "art-loader" thread for the picture of
// the track that plays, and keeps what comes back as the texture "album_art".
// UI thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "cover/cover.h"
#include "library/track.h"
#include "library/track_store.h"
#include "ui/renderer.h"
#include "util/channel.h"

namespace tolvaren {

class CoverSlot {
public:
    // When `current` differs from the track the cover was last asked for:
    // drops the cover (and stops a load still running) and asks the loader,
    // started on first use, for the new track's file; its answer wakes the
    // frame loop through `wake`.
    void follow(std::optional<size_t> current, const TrackStore& tracks, const std::function<void()>& wake);
    // Takes the loader's one answer when it has come: a picture becomes the
    // texture "album_art".
    void apply();
    // Gives the texture back to the renderer (before the renderer goes).
    void release();

    // Whether a load is under way.
    bool loading() const noexcept { return rx_.has_value(); }

    // The picture on the GPU; none shows the placeholder.
    std::optional<Texture> texture;
    // How pictures reach the GPU (the window's renderer; none in tests that
    // do not give one) and the largest side it takes.
    TextureApi textures;
    CoverLimits limits;

private:
    std::optional<size_t> track_;
    std::optional<Receiver<std::optional<CoverImage>>> rx_;
    // The "art-loader" thread (none until the first load); stopped and
    // joined when the slot goes.
    std::optional<CoverLoader> loader_;
};

}  // namespace tolvaren

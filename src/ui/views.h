// The three things the central area can show.
#pragma once

namespace tolvaren {

enum class View { Library, Queue, Playlist };

}  // namespace tolvaren

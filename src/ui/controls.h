// The transport bar along the bottom of the window (the current track, the
// playback buttons, the seek bar, the volume and the panel toggle) and the
// optional "NOW PLAYING" panel at the right edge. The bar leaves what its
// controls ask for as transport requests, which the frame update carries out
// with the keyboard's and the media controls' (audio/play_order.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/engine.h"
#include "library/track.h"
#include "library/track_store.h"
#include "transport/play_order.h"
#include "ui/renderer.h"
#include "util/channel.h"
#include "util/duration.h"

namespace tolvaren {

// The three section widths for the bar's available width W: left
// 0.28 W within 180-300, right 0.24 W within 150-260, middle what is left
// but at least 200 (the right section then takes whatever remains). The
// limits are logical pixels, at the display scale (ui/scale.h) like W.
struct TransportWidths {
    float left = 0;
    float middle = 0;
    float right = 0;
};
TransportWidths transport_widths(float available);

// The volume glyph: muted below 0.01, low below 0.5, else loud.
const char* volume_glyph(float volume);

// "{:02}:{:02}" of a duration's whole seconds.
std::string time_text(Duration d);

// The bar's brief note (Transport::note): a line in the left section, under
// the current track's title in place of its artist, in the accent colour,
// for a while. Any UI-thread code may set one; a new note replaces the one
// shown. How long a note shows unless told otherwise:
inline constexpr std::chrono::milliseconds kNoteTime{4000};
// For a note that stays until clear_note takes it away (or another replaces it).
inline constexpr std::chrono::hours kNoteUntilCleared{24 * 365};
// Shows `text` from `now` on for `how_long`.
void show_note(Transport& transport, std::string text, std::chrono::milliseconds how_long = kNoteTime,
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Takes the note away when it is `text` (another note set since stays).
void clear_note(Transport& transport, std::string_view text);
// The note's text while it shows at `now`; none once its time is over.
std::optional<std::string_view> note_shown(const Transport& transport,
                                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Lays out the bar's three sections in the current ImGui window (the bottom
// panel). Reads the transport and the library for the current track's texts;
// leaves its controls' requests in `requests`; shows the note while its time
// lasts. Of the transport it changes
// only what shows a seek bar drag (`seeking`, `position` and the drag's
// serial), and it opens or closes the panel. UI thread, inside a frame.
void show_transport_bar(Transport& transport, std::vector<TransportRequest>& requests, bool& now_playing_open,
                        const TrackStore& tracks, const std::optional<Texture>& cover);

// What the "NOW PLAYING" panel shows of the current track.
struct NowPlayingTrack {
    std::string title;
    std::string artist;
    std::string album;
};

// Lays out the panel in the current ImGui window (the right panel); sets
// `close_clicked` when its "✕" was clicked.
void paint_now_playing_panel(const std::optional<Texture>& cover, const std::optional<NowPlayingTrack>& track,
                             Duration position, Duration duration, bool& close_clicked);

}  // namespace tolvaren

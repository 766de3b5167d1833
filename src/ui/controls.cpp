/*
 * Draws the transport bar and the now-playing panel with ImGui, at positions worked out by hand.
 * show_transport_bar divides the width with transport_widths and gives each part to its section
 * function. Playback controls do not act here: they append TransportRequests to the caller's
 * vector. Written directly are the panel's open flag and, during a seek drag, the position,
 * seeking and seek_drag_serial fields of Transport. The note functions keep one timed line in
 * Transport, which left_section shows in place of the artist.
 */
#include "ui/controls.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "ui/fonts.h"
#include "ui/probe.h"
#include "ui/scale.h"
#include "ui/style.h"
#include "ui/tracklist.h"
#include "ui/widgets.h"

namespace tolvaren {

namespace {

// The sections' height, in logical pixels.
constexpr float kSectionHeight = 88.0f;
// Black at 170 of 255 opacity, so the cover still shows faintly through the badge.
constexpr ImU32 kBadgeFill = IM_COL32(0, 0, 0, 170);

// `size` scaled down or up to fit `box`, keeping its aspect.
ImVec2 fit(ImVec2 size, ImVec2 box) {
    // An image without a size has no aspect and would divide by zero below; it gets the whole box.
    if (size.x <= 0.0f || size.y <= 0.0f) return box;
    // The tighter side decides: 600 × 300 in a 50 × 50 box gives min(0.083, 0.167), so 50 × 25.
    const float scale = std::min(box.x / size.x, box.y / size.y);
    return ImVec2(size.x * scale, size.y * scale);
}

void image_rounded(ImDrawList* dl, const Texture& t, ImVec2 min, ImVec2 size, float rounding) {
    // The corners (0, 0) and (1, 1) take in the whole texture, and the white tint leaves its
    // colours as they are.
    dl->AddImageRounded(t.id, min, ImVec2(min.x + size.x, min.y + size.y), ImVec2(0, 0), ImVec2(1, 1),
                        IM_COL32_WHITE, rounding);
}

// The badge over the thumbnail's bottom-right corner while it is hovered.
void paint_badge(ImDrawList* dl, ImVec2 image_max) {
    // The badge is a 14 px square held 2 px inside the image's corner.
    const ImVec2 max(image_max.x - dp(2.0f), image_max.y - dp(2.0f));
    const ImVec2 min(max.x - dp(14.0f), max.y - dp(14.0f));
    dl->AddRectFilled(min, max, kBadgeFill, dp(3.0f));
    // Two open corners, one at the top right and one at the bottom left, together form an expand
    // sign. Each is three points with the bend in the middle.
    const ImVec2 a[3] = {{max.x - dp(7.0f), min.y + dp(3.0f)}, {max.x - dp(3.0f), min.y + dp(3.0f)}, {max.x - dp(3.0f), min.y + dp(7.0f)}};
    const ImVec2 b[3] = {{min.x + dp(7.0f), max.y - dp(3.0f)}, {min.x + dp(3.0f), max.y - dp(3.0f)}, {min.x + dp(3.0f), max.y - dp(7.0f)}};
    dl->AddPolyline(a, 3, palette::kWhite, 0, dp(1.5f));
    dl->AddPolyline(b, 3, palette::kWhite, 0, dp(1.5f));
}

// Works from left to right: x moves past the cover or its placeholder, so the text starts at the
// section's left edge when neither is drawn.
void left_section(const Transport& transport, bool& now_playing_open, const TrackStore& tracks,
                  const std::optional<Texture>& cover, ImVec2 origin, float width) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float cy = origin.y + dp(kSectionHeight) * 0.5f;
    float x = origin.x;
    // Cuts a long title or note at the section's edge instead of letting it run under the play
    // buttons. It must be paired with the PopClipRect at the end, so an early return between them
    // would leave the clip in force.
    dl->PushClipRect(origin, ImVec2(origin.x + width, origin.y + dp(kSectionHeight)), true);
    if (cover) {
        const ImVec2 size = fit(ImVec2(static_cast<float>(cover->width), static_cast<float>(cover->height)),
                                ImVec2(dp(50.0f), dp(50.0f)));
        // A cover that is not square can have a fractional height; rounding puts its top on a
        // whole pixel.
        const ImVec2 min(x, std::round(cy - size.y * 0.5f));
        ImGui::SetCursorScreenPos(min);
        // A click only opens the panel and never closes it; closing is left to the panel's own
        // button and the toggle in right_section.
        if (ImGui::InvisibleButton("##cover", size)) now_playing_open = true;
        probe("cover");
        image_rounded(dl, *cover, min, size, dp(5.0f));
        // Still asks about the cover's button: drawing into the draw list adds no ImGui item. The
        // badge comes after the image so that it lies on top.
        if (ImGui::IsItemHovered()) paint_badge(dl, ImVec2(min.x + size.x, min.y + size.y));
        x += size.x + dp(12.0f);
    } else if (transport.current) {
        const ImVec2 min(x, cy - dp(25.0f));
        dl->AddRectFilled(min, ImVec2(min.x + dp(50.0f), min.y + dp(50.0f)), palette::kSurface, dp(5.0f));
        paint_text(dl, dp(20.0f), min.x + dp(25.0f), cy, palette::kTextMuted, "♪", Align::Centre);
        probe("♪", min, ImVec2(min.x + dp(50.0f), min.y + dp(50.0f)));
        x += dp(50.0f) + dp(12.0f);
    }
    const std::optional<std::string_view> note = note_shown(transport);
    // A column of 1 px, the title and the artist, centred on the section.
    const float top = cy - (dp(1.0f) + dp(13.5f) + dp(12.0f)) * 0.5f + dp(1.0f);
    // paint_text is given the middle of a line. At scale 1 the title's top is 12.25 px above cy,
    // and this lands 7.25 px below it.
    const float second_line = top + dp(13.5f) + dp(12.0f) * 0.5f;
    // The index is checked against the store as well, so one past its end draws no title rather
    // than reading out of range.
    if (transport.current && *transport.current < tracks.size()) {
        const TrackView t = tracks[*transport.current];
        paint_text(dl, dp(13.5f), x, top + dp(13.5f) * 0.5f, palette::kTextBright, t.title);
        if (!note) paint_text(dl, dp(12.0f), x, second_line, palette::kTextMuted, t.artist);
        probe("bar " + std::string(t.title), ImVec2(x, top), ImVec2(origin.x + width, top + dp(13.5f)));
    }
    if (note) {
        // The note takes the artist's line, or the section's middle when no track is shown.
        const float y = transport.current ? second_line : cy;
        paint_text(dl, dp(12.0f), x, y, palette::kAccent, *note);
        probe("note " + std::string(*note), ImVec2(x, y - dp(6.0f)), ImVec2(origin.x + width, y + dp(6.0f)));
    }
    dl->PopClipRect();
}

// The play/pause disc: 42 × 42 px reacting to clicks.
bool play_button(bool playing) {
    const float size = dp(42.0f);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // The glyph shows what a click will do, not the present state: pause while playing, play
    // otherwise.
    const char* glyph = playing ? "⏸" : "▶";
    // The clickable area is the full square, so its corners outside the disc react too. It comes
    // before the drawing because the disc's colour depends on whether this item is hovered.
    const bool clicked = ImGui::InvisibleButton("##play", ImVec2(size, size));
    probe(glyph);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 c(pos.x + size * 0.5f, pos.y + size * 0.5f);
    dl->AddCircleFilled(c, dp(21.0f), ImGui::IsItemHovered() ? palette::kAccentHovered : palette::kAccent, 48);
    paint_text(dl, dp(16.0f), c.x, c.y, palette::kWhite, glyph, Align::Centre);
    return clicked;
}

// Lays out two rows by moving x along. The buttons and their gaps add up to 166 px, which fits the
// 200 px that transport_widths gives this section at the least.
void middle_section(Transport& transport, std::vector<TransportRequest>& requests, ImVec2 origin, float width) {
    // The button row: 42 px high, the 26-px buttons centred in it.
    const float row_height = dp(42.0f);
    const float row_top = origin.y + dp(12.0f);
    const float icon_top = row_top + (row_height - dp(26.0f)) * 0.5f;
    float x = origin.x;
    // Captures x by reference, so each call uses the value reached by the additions before it.
    auto at = [&](float top) { ImGui::SetCursorScreenPos(ImVec2(x, top)); };

    at(icon_top);
    if (icon_button("##shuffle", "⇄", transport.shuffle ? palette::kAccent : palette::kTextMuted, dp(13.5f)))
        requests.push_back(treq::SetShuffle{!transport.shuffle});
    x += dp(26.0f) + dp(6.0f);
    at(icon_top);
    if (icon_button("##previous", "⏮", palette::kTextBright, dp(15.0f))) requests.push_back(treq::Previous{});
    x += dp(26.0f) + dp(4.0f);
    at(row_top);
    if (play_button(transport.playing == PlayState::Playing)) requests.push_back(treq::PlayPause{});
    x += dp(42.0f) + dp(4.0f);
    at(icon_top);
    if (icon_button("##next", "⏭", palette::kTextBright, dp(15.0f))) requests.push_back(treq::Next{});
    x += dp(26.0f) + dp(6.0f);
    at(icon_top);
    const bool repeat_on = transport.repeat != RepeatMode::Off;
    // All and One share the accent colour; only the glyph tells them apart.
    if (icon_button("##repeat", transport.repeat == RepeatMode::One ? "⟳" : "↻",
                    repeat_on ? palette::kAccent : palette::kTextMuted, dp(13.5f)))
        requests.push_back(treq::SetRepeat{next_repeat_mode(transport.repeat)});

    // The seek row: elapsed time, the slider, the total time.
    const float seek_height = dp(16.0f);
    // The rows take 12 + 42 + 6 + 16 = 76 px of the section's 88, leaving 12 px below to match the
    // 12 above.
    const float seek_top = row_top + row_height + dp(6.0f);
    const float cy = seek_top + seek_height * 0.5f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    x = origin.x;
    const std::string elapsed = time_text(transport.position);
    paint_text(dl, dp(10.5f), x, cy, palette::kTextMuted, elapsed);
    probe("elapsed " + elapsed, ImVec2(x, seek_top), ImVec2(x + text_size(dp(10.5f), elapsed).x, seek_top + seek_height));
    // The slider starts after the measured label, so its left end shifts when the elapsed text
    // changes width.
    x += text_size(dp(10.5f), elapsed).x + dp(4.0f);
    const float available = origin.x + width - x;
    // Keeps 52 px for the 4 px gap and the total time: 300 px available gives a 248 px slider. It
    // never gets narrower than 60 px.
    const float slider_width = std::max(dp(60.0f), available - dp(52.0f));
    // A zero duration would give the slider an empty range, so the range is at least one second
    // long.
    const float length = std::max(1.0f, static_cast<float>(transport.duration.as_secs_f64()));
    float value = static_cast<float>(transport.position.as_secs_f64());
    at(seek_top);
    // value goes in as the playback position and is read below as the place of the handle.
    const SliderResult seek = slider("##seek", value, 0.0f, length, slider_width, seek_height);
    if (seek.dragging) {
        // Recorded on the first frame of a drag only. If later frames wrote it again, a track
        // change during the drag could not be noticed.
        if (!transport.seek_drag_serial) transport.seek_drag_serial = transport.play_serial;
        // The time label follows the handle and progress reports wait, as
        // long as the track the drag began on plays.
        const bool same_track = transport.seek_drag_serial == transport.play_serial;
        // With a drag begun under serial 7, a change to serial 8 makes this false, so the new
        // track's reports show although the mouse is still held.
        transport.seeking = same_track;
        if (same_track) transport.position = Duration::from_secs_f64(value);
    }
    if (seek.released) {
        // A drag still held when the track changed meant the old track: dropped.
        const bool same_track = transport.seek_drag_serial == transport.play_serial;
        transport.seeking = false;
        transport.seek_drag_serial.reset();
        // The engine is asked to seek once, on release; while dragging, only the displayed
        // position moves.
        if (same_track) requests.push_back(treq::SeekTo{Duration::from_secs_f64(value)});
    }
    x += slider_width + dp(4.0f);
    const std::string total = time_text(transport.duration);
    paint_text(dl, dp(10.5f), x, cy, palette::kTextMuted, total);
    probe("total " + total, ImVec2(x, seek_top), ImVec2(x + text_size(dp(10.5f), total).x, seek_top + seek_height));
}

// The menu a secondary click on the volume glyph opens: loudness matching,
// Off, by track or by album, the current choice ticked.
void loudness_menu(const Transport& transport, std::vector<TransportRequest>& requests) {
    // Pushed before BeginPopup so that the popup is laid out with it, and popped below whether or
    // not the popup is open.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(dp(8.0f), dp(6.0f)));
    if (ImGui::BeginPopup("##loudness_menu")) {
        paint_popup_shadow();
        ImGui::PushStyleColor(ImGuiCol_Text, palette::kTextMuted);
        ImGui::TextUnformatted("Loudness Matching");
        ImGui::PopStyleColor();
        probe("Loudness Matching");
        ImGui::Separator();
        struct Choice {
            LoudnessMode mode;
            const char* label;
        };
        constexpr Choice kChoices[] = {{LoudnessMode::Off, "Off"},
                                       {LoudnessMode::Track, "Track Gain"},
                                       {LoudnessMode::Album, "Album Gain"}};
        for (const Choice& c : kChoices) {
            const bool chosen = transport.loudness == c.mode;
            // The unticked labels start with spaces in place of the tick, to keep the names
            // roughly in line.
            const std::string label = std::string(chosen ? "\u2713  " : "     ") + c.label;
            ensure_glyphs(ImGui::GetFont(), label);  // ImGui draws menu items itself
            ImGui::PushStyleColor(ImGuiCol_Text, chosen ? palette::kAccent : palette::kTextBright);
            // MenuItem stands first in the condition because it also draws the entry; with the
            // test of chosen first, the current choice would vanish from the menu. Picking the
            // current choice again sends no request.
            if (ImGui::MenuItem(label.c_str()) && !chosen) requests.push_back(treq::SetLoudness{c.mode});
            ImGui::PopStyleColor();
            probe(label);
        }
        // ImGui wants EndPopup only when BeginPopup returned true, so it stays inside the block.
        ImGui::EndPopup();
    }
    ImGui::PopStyleVar();
}

// The volume glyph and slider are placed from the left edge, the panel toggle from the right, and
// the space between them takes up any change in width.
void right_section(const Transport& transport, bool& now_playing_open, std::vector<TransportRequest>& requests,
                   ImVec2 origin, float width) {
    const float volume_width = dp(100.0f);
    const float volume_height = dp(18.0f);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float cy = origin.y + dp(kSectionHeight) * 0.5f;
    float x = origin.x;
    const char* glyph = volume_glyph(transport.volume);
    paint_text(dl, dp(14.0f), x, cy, palette::kTextMuted, glyph);
    probe(glyph, ImVec2(x, cy - dp(7.0f)), ImVec2(x + text_size(dp(14.0f), glyph).x, cy + dp(7.0f)));
    ImGui::SetCursorScreenPos(ImVec2(x, cy - dp(9.0f)));
    // Painted text is not an ImGui item; this invisible button over the glyph gives the
    // right-click test below something to refer to.
    ImGui::InvisibleButton("##volume_glyph", ImVec2(text_size(dp(14.0f), glyph).x, dp(18.0f)));
    if (ImGui::IsItemClicked(ImGuiMouseButton_Right)) ImGui::OpenPopup("##loudness_menu");
    // Called every frame, as a popup must be submitted for as long as it is open. The name passed
    // to OpenPopup has to match the one in loudness_menu, within the same ID scope.
    loudness_menu(transport, requests);
    x += text_size(dp(14.0f), glyph).x + dp(4.0f);
    ImGui::SetCursorScreenPos(ImVec2(x, cy - volume_height * 0.5f));
    // The slider works on a copy, as transport is read-only here; the new level becomes the volume
    // only when the request is carried out.
    float volume = transport.volume;
    if (slider("##volume", volume, 0.0f, 1.0f, volume_width, volume_height).changed)
        requests.push_back(treq::SetVolume{volume});
    // Laid out from the right edge: 4 px, then the panel toggle.
    ImGui::SetCursorScreenPos(ImVec2(origin.x + width - dp(4.0f) - dp(26.0f), cy - dp(13.0f)));
    if (icon_button("##panel", "▣", now_playing_open ? palette::kAccent : palette::kTextMuted, dp(14.0f)))
        now_playing_open = !now_playing_open;
}

}  // namespace

// At scale 1, 1000 px splits into 280, 480 and 240. At 1200 px both sides reach their caps of 300
// and 260, and the middle takes the other 640.
TransportWidths transport_widths(float available) {
    TransportWidths w;
    w.left = std::clamp(0.28f * available, dp(180.0f), dp(300.0f));
    const float right = std::clamp(0.24f * available, dp(150.0f), dp(260.0f));
    w.middle = std::max(dp(200.0f), available - w.left - right);
    // Takes what is left instead of the width worked out above, because the middle's minimum may
    // have eaten into it. At 500 px the left has 180 and the middle 200, so the right gets 120,
    // not 150. Below 380 px nothing is left and it is held at 0.
    w.right = std::max(0.0f, available - w.left - w.middle);
    return w;
}

// Anything under 1 % counts as mute, so a slider left a hair above zero shows the muted glyph.
// Exactly 0.5 already gets the loud one.
const char* volume_glyph(float volume) {
    if (volume < 0.01f) return "🔇";
    if (volume < 0.5f) return "🔉";
    return "🔊";
}

// The fraction of a second is dropped, not rounded: 61.9 s reads as 61 s.
std::string time_text(Duration d) { return duration_text(d.secs); }

void show_note(Transport& transport, std::string text, std::chrono::milliseconds how_long,
               std::chrono::steady_clock::time_point now) {
    // There is room for one note: a new one replaces the old at once, even if that still had time
    // to run.
    transport.note = BarNote{std::move(text), now + how_long};
}

void clear_note(Transport& transport, std::string_view text) {
    // The text must match, so a caller withdrawing its own note does not remove a different one
    // that has replaced it.
    if (transport.note && transport.note->text == text) transport.note.reset();
}

std::optional<std::string_view> note_shown(const Transport& transport, std::chrono::steady_clock::time_point now) {
    // An expired note is hidden but stays stored until it is replaced or cleared. At exactly
    // `until` it is already gone.
    if (!transport.note || now >= transport.note->until) return std::nullopt;
    // The view points into the note held by transport, so it must not be kept past a show_note or
    // clear_note.
    return std::string_view(transport.note->text);
}

void show_transport_bar(Transport& transport, std::vector<TransportRequest>& requests, bool& now_playing_open,
                        const TrackStore& tracks, const std::optional<Texture>& cover) {
    // Read before any section runs, since each of them moves the cursor to place its own items.
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float section_height = dp(kSectionHeight);
    const TransportWidths w = transport_widths(ImGui::GetContentRegionAvail().x);
    left_section(transport, now_playing_open, tracks, cover, origin, w.left);
    middle_section(transport, requests, ImVec2(origin.x + w.left, origin.y), w.middle);
    right_section(transport, now_playing_open, requests, ImVec2(origin.x + w.left + w.middle, origin.y), w.right);
    probe("left section", origin, ImVec2(origin.x + w.left, origin.y + section_height));
    probe("middle section", ImVec2(origin.x + w.left, origin.y),
          ImVec2(origin.x + w.left + w.middle, origin.y + section_height));
    // The bar's content is the sections' height.
    ImGui::SetCursorScreenPos(origin);
    // Hand-placed items leave the cursor wherever the last one ended. This one, from the bar's
    // origin, makes ImGui's layout count exactly the sections' height.
    ImGui::Dummy(ImVec2(1.0f, section_height));
}

// Works down the window with y as a running pen: each block draws at y and then adds its own
// height and gap. Without a track, only the header and the cover or placeholder are drawn.
void paint_now_playing_panel(const std::optional<Texture>& cover, const std::optional<NowPlayingTrack>& track,
                             Duration position, Duration duration, bool& close_clicked) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Everything is measured from the window's corner, not the layout cursor, so the window's
    // padding plays no part.
    const ImVec2 win = ImGui::GetWindowPos();
    const float right = win.x + ImGui::GetWindowWidth();
    float y = win.y + dp(16.0f);
    const float x = win.x + dp(16.0f);

    // Header: the title on the left, the close button at the right edge.
    const float close_size = dp(20.0f);
    paint_text(dl, dp(10.0f), x, y + close_size * 0.5f, palette::kTextMuted, "NOW PLAYING");
    probe("NOW PLAYING", ImVec2(x, y), ImVec2(x + text_size(dp(10.0f), "NOW PLAYING").x, y + close_size));
    const ImVec2 close_min(right - dp(16.0f) - close_size, y);
    ImGui::SetCursorScreenPos(close_min);
    // Only ever set to true here; the caller has to clear the flag.
    if (ImGui::InvisibleButton("##close_panel", ImVec2(close_size, close_size))) close_clicked = true;
    paint_text(dl, dp(13.0f), close_min.x + close_size * 0.5f, y + close_size * 0.5f,
               ImGui::IsItemHovered() ? palette::kWhite : palette::kTextMuted, "✕", Align::Centre);
    probe("close panel");
    y += close_size + dp(20.0f);

    // The cover, or its placeholder.
    const float cover_side = dp(228.0f);
    if (cover) {
        const ImVec2 size = fit(ImVec2(static_cast<float>(cover->width), static_cast<float>(cover->height)),
                                ImVec2(cover_side, cover_side));
        image_rounded(dl, *cover, ImVec2(x, y), size, dp(10.0f));
        probe("panel cover", ImVec2(x, y), ImVec2(x + size.x, y + size.y));
        // Moves on by the fitted height, not the full box: a 600 × 300 cover is 228 × 114, and the
        // text below it sits 114 px higher than under the placeholder.
        y += size.y;
    } else {
        dl->AddRectFilled(ImVec2(x, y), ImVec2(x + cover_side, y + cover_side), palette::kSurface, dp(10.0f));
        paint_text(dl, dp(56.0f), x + cover_side * 0.5f, y + cover_side * 0.5f, palette::kTextMuted, "♪", Align::Centre);
        probe("panel ♪", ImVec2(x, y), ImVec2(x + cover_side, y + cover_side));
        y += cover_side;
    }
    y += dp(20.0f);
    if (track) {
        // Stops long names at the panel's right edge. The three lines with their gaps need 42 px,
        // so the 60 px height cuts none of them.
        dl->PushClipRect(ImVec2(x, y), ImVec2(right - 1.0f, y + dp(60.0f)), true);
        paint_text(dl, dp(14.5f), x, y + dp(14.5f) * 0.5f, palette::kTextBright, track->title);
        probe("panel " + track->title, ImVec2(x, y), ImVec2(right, y + dp(14.5f)));
        y += dp(14.5f) + dp(3.0f);
        paint_text(dl, dp(12.5f), x, y + dp(12.5f) * 0.5f, palette::kTextMuted, track->artist);
        y += dp(12.5f);
        // Without an album no gap is left for it; the progress bar moves up by 12 px.
        if (!track->album.empty()) {
            y += dp(1.0f);
            paint_text(dl, dp(11.0f), x, y + dp(11.0f) * 0.5f, palette::kTextMuted, track->album);
            probe("panel " + track->album, ImVec2(x, y), ImVec2(right, y + dp(11.0f)));
            y += dp(11.0f);
        }
        dl->PopClipRect();
        y += dp(16.0f);
        // The progress bar and the times.
        const float fraction = std::min(
            1.0f, static_cast<float>(position.as_secs_f64() / std::max(duration.as_secs_f64(), 1.0)));
        // The full-length groove goes first and the played part over it: 45 s of 180 s fill 57 of
        // the 228 px. A duration under one second counts as one in the division, so zero is no
        // special case.
        dl->AddRectFilled(ImVec2(x, y), ImVec2(x + cover_side, y + dp(3.0f)), palette::kSurface, dp(1.5f));
        if (fraction > 0.0f)
            dl->AddRectFilled(ImVec2(x, y), ImVec2(x + cover_side * fraction, y + dp(3.0f)), palette::kAccent, dp(1.5f));
        probe("panel progress", ImVec2(x, y), ImVec2(x + cover_side * fraction, y + dp(3.0f)));
        y += dp(3.0f) + dp(6.0f);
        const std::string elapsed = time_text(position);
        const std::string total = time_text(duration);
        paint_text(dl, dp(10.5f), x, y + dp(10.5f) * 0.5f, palette::kTextMuted, elapsed);
        // Aligned to the window's right margin, not to the bar's end; the two meet when the panel
        // is 16 + 228 + 16 = 260 px wide.
        paint_text(dl, dp(10.5f), right - dp(16.0f), y + dp(10.5f) * 0.5f, palette::kTextMuted, total, Align::Right);
    }
}

}  // namespace tolvaren

#include "ui/tracklist.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "ui/display_text.h"
#include "ui/fonts.h"
#include "ui/frame_loop.h"
#include "ui/imgui_ext.h"
#include "ui/probe.h"
#include "ui/scale.h"
#include "ui/style.h"
#include "ui/widgets.h"
#include "util/text.h"

namespace tolvaren {

namespace {

constexpr float kRowHeight = 42.0f;
constexpr float kHeaderHeight = 26.0f;
// Texts are cut by count, assuming this average character width.
constexpr float kCharWidth = 7.5f;
// Texts end this far before the next column; the album ends before the time.
constexpr float kCellGap = 8.0f;
constexpr float kTimeWidth = 48.0f;
constexpr const char* kSearchHint = "Search tracks, artists, albums…";
constexpr const char* kRowMenu = "##ctx";
constexpr ImU32 kCurrentRowFill = IM_COL32(220, 80, 64, 20);
constexpr ImU32 kEvenRowFill = IM_COL32(255, 255, 255, 2);
constexpr ImU32 kDraggedRowCover = IM_COL32(0, 0, 0, 110);
// A track whose file is not there: its texts faded, and an amber mark.
constexpr ImU32 kAbsentText = IM_COL32(128, 128, 128, 110);
constexpr ImU32 kAbsentMark = IM_COL32(240, 140, 20, 255);
constexpr float kAbsentMarkWidth = 18.0f;

// Column positions shared by the header and the rows.
struct Columns {
    float handle_x = 0;  // centre of the drag handle
    float dot_x = 0;     // centre of the playing dot
    float title_x = 0;
    float artist_x = 0;
    float album_x = 0;
    float right = 0;  // the time is right-aligned here
};

Columns columns(float left, float width, bool handle_column) {
    Columns c;
    c.handle_x = left + dp(12.0f);
    c.dot_x = left + (handle_column ? dp(28.0f) : dp(10.0f));
    c.title_x = left + (handle_column ? dp(46.0f) : dp(14.0f));
    c.right = left + width - dp(8.0f);
    const float shared = c.right - dp(44.0f) - c.title_x - dp(12.0f);
    c.artist_x = c.title_x + 0.44f * shared;
    c.album_x = c.title_x + 0.70f * shared;
    return c;
}

// max(minimum, ⌊span / 7.5⌋), a negative quotient counting as 0.
size_t char_limit(float span, size_t minimum) {
    const float q = std::trunc(span / dp(kCharWidth));
    const size_t n = q > 0.0f ? static_cast<size_t>(q) : 0;
    return std::max(minimum, n);
}

// A text centred in the whole remaining area of the window.
void centred_message(const char* text) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    paint_text(ImGui::GetWindowDrawList(), dp(14.0f), pos.x + avail.x * 0.5f, pos.y + avail.y * 0.5f, palette::kTextMuted,
               text, Align::Centre);
    const ImVec2 size = text_size(dp(14.0f), text);
    const ImVec2 c(pos.x + avail.x * 0.5f, pos.y + avail.y * 0.5f);
    probe(text, c - size * 0.5f, c + size * 0.5f);
}

// The frame's inputs and outputs, shared by the views.
struct ListFrame {
    const TrackListModel& model;
    LibraryIndex& library;
    TrackListState& state;
};

void search_row(ListFrame& f) {
    constexpr float kFieldFont = 13.0f;
    const float height = dp(kFieldFont) + ImGui::GetStyle().FramePadding.y * 2.0f;
    hspace(dp(14.0f), height);
    ImGui::SameLine(0.0f, 0.0f);
    row_text(dp(15.0f), height, palette::kTextMuted, "⌕");
    ImGui::SameLine(0.0f, dp(2.0f));

    ImGui::PushFont(font_at(dp(kFieldFont)));
    const float width = ImGui::GetContentRegionAvail().x - dp(44.0f);
    if (f.state.focus_search) {
        ImGui::SetKeyboardFocusHere();
        f.state.focus_search = false;
    }
    if (text_field("##search", kSearchHint, f.state.search, std::max(1.0f, width))) f.library.refilter(f.state.search);
    probe(kSearchHint);
    ImGui::PopFont();

    if (!f.state.search.empty()) {
        ImGui::SameLine(0.0f, dp(8.0f));
        const ImVec2 size = text_size(dp(13.0f), "✕");
        const ImVec2 pos = ImGui::GetCursorScreenPos();
        const bool clicked = ImGui::InvisibleButton("##clear_search", ImVec2(size.x + dp(4.0f), height));
        probe("✕");
        if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        paint_text(ImGui::GetWindowDrawList(), dp(13.0f), pos.x + dp(2.0f), pos.y + height * 0.5f, palette::kTextMuted, "✕");
        if (clicked) {
            f.state.search.clear();
            f.library.refilter(f.state.search);
            f.state.drag_from.reset();
        }
    }
}

// The hairline under the header, then 1 px of space.
void header_rule(float width) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddRectFilled(pos, ImVec2(pos.x + width, pos.y + 1.0f), palette::kHairline);
    space(1.0f);
}

// Width of the rows (and so of the header): the scroll bar takes its own
// width when the rows will not fit under the header.
float rows_width(size_t rows) {
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float rows_height = avail.y - dp(kHeaderHeight) - 1.0f;
    if (static_cast<float>(rows) * dp(kRowHeight) > rows_height) return avail.x - ImGui::GetStyle().ScrollbarSize;
    return avail.x;
}

// Carries out a jump the keyboard asked for, inside the rows' child window:
// a page is the rows that fit in it.
void apply_scroll(std::optional<ListScroll>& request) {
    if (!request) return;
    const float page = std::max(1.0f, std::floor(ImGui::GetWindowHeight() / dp(kRowHeight))) * dp(kRowHeight);
    switch (*request) {
        case ListScroll::PageUp: ImGui::SetScrollY(std::max(0.0f, ImGui::GetScrollY() - page)); break;
        case ListScroll::PageDown: ImGui::SetScrollY(std::min(ImGui::GetScrollMaxY(), ImGui::GetScrollY() + page)); break;
        case ListScroll::Top: ImGui::SetScrollY(0.0f); break;
        case ListScroll::Bottom: ImGui::SetScrollY(ImGui::GetScrollMaxY()); break;
    }
    request.reset();
}

// A name as a menu shows it: as displayed (ui/display_text.h), and with a
// zero-width space after each "#" of a "##", which ImGui would take as the
// start of a hidden part of the label.
std::string menu_label(std::string_view name) {
    const std::string_view shown = display_text(name);
    std::string out;
    for (size_t i = 0; i < shown.size(); ++i) {
        out.push_back(shown[i]);
        if (shown[i] == '#' && i + 1 < shown.size() && shown[i + 1] == '#') out += "\u200B";
    }
    return out;
}

bool menu_item(std::string_view label) {
    const std::string shown = menu_label(label);
    ensure_glyphs(ImGui::GetFont(), shown);  // ImGui draws menu items itself
    const bool clicked = ImGui::MenuItem(shown.c_str());
    probe(label);
    return clicked;
}

struct MenuContext {
    TrackAction& action;
    const std::vector<Playlist>& playlists;  // copied when the view was laid out
    bool& creating_playlist;
    ImVec2 spacing;  // the item spacing menus are laid out with
};

void add_to_playlist_menu(MenuContext& m, int64_t track_id) {
    // ImGui draws its own arrow after a sub-menu's label; the label here
    // carries "▸" itself, so it is painted without ImGui's.
    static constexpr const char* kLabel = "Add to Playlist  ▸";
    ImVec2 item_min, item_max;
    const bool open = imx::begin_menu_painted(kLabel, palette::kTextBright, item_min, item_max);
    probe(kLabel, item_min, item_max);
    if (!open) return;
    paint_popup_shadow();
    for (size_t i = 0; i < m.playlists.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        if (menu_item(m.playlists[i].name)) m.action = act::AddToPlaylist{m.playlists[i].id, track_id};
        ImGui::PopID();
    }
    if (!m.playlists.empty()) ImGui::Separator();
    if (menu_item("＋  New Playlist")) m.creating_playlist = true;
    ImGui::EndMenu();
}

// Opens the row's context menu on a secondary click and lays it out while
// open; `items` fills it.
template <typename Items>
void row_menu(const MenuContext& m, Items&& items) {
    ImGui::OpenPopupOnItemClick(kRowMenu, ImGuiPopupFlags_MouseButtonRight);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, m.spacing);
    if (ImGui::BeginPopup(kRowMenu)) {
        paint_popup_shadow();
        items();
        ImGui::EndPopup();
    }
    ImGui::PopStyleVar();
}


// Rows of the library or the queue: entries of `visible` from `start` on.
void library_rows(ListFrame& f, MenuContext& m, size_t start, bool queue) {
    const std::vector<size_t>& visible = f.library.visible();
    const TrackStore& tracks = f.library.tracks();
    const size_t n = visible.size() - start;
    paint_column_header(false, rows_width(n));
    header_rule(ImGui::GetContentRegionAvail().x);
    ImGui::BeginChild("##rows", ImVec2(0.0f, 0.0f), false);
    apply_scroll(f.state.scroll);
    const bool playing = f.model.playing == PlayState::Playing;
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(n), dp(kRowHeight));
    while (clipper.Step()) {
        for (int r = clipper.DisplayStart; r < clipper.DisplayEnd; ++r) {
            const size_t index = visible[start + static_cast<size_t>(r)];
            const TrackView track = tracks[index];
            ImGui::PushID(static_cast<int>(index));
            const bool current = !queue && f.model.current == index;
            RowResponse resp =
                paint_track_row(track, current, playing, static_cast<size_t>(r), false, f.library.file_state(index));
            if (resp.double_clicked) m.action = act::Play{index};
            row_menu(m, [&] {
                if (menu_item("▶  Play")) m.action = act::Play{index};
                ImGui::Separator();
                add_to_playlist_menu(m, track.id);
                if (!queue) {
                    ImGui::Separator();
                    if (menu_item("Play Next")) m.action = act::Play{index};
                }
                if (f.model.restorable && f.model.restorable->contains(PathString(track.path))) {
                    ImGui::Separator();
                    if (menu_item("Restore Previous Tags")) m.action = act::RestoreTags{index};
                }
            });
            ImGui::PopID();
        }
    }
    ImGui::EndChild();
}

void library_view(ListFrame& f, MenuContext& m) { library_rows(f, m, 0, false); }

void queue_view(ListFrame& f, MenuContext& m) {
    if (!f.model.current) {
        centred_message("Nothing playing");
        return;
    }
    // `visible` is ascending, so the current track's position is a binary search away.
    const std::vector<size_t>& visible = f.library.visible();
    const size_t current = *f.model.current;
    auto it = std::lower_bound(visible.begin(), visible.end(), current);
    size_t start = it != visible.end() && *it == current ? static_cast<size_t>(it - visible.begin()) + 1 : 1;
    if (start >= visible.size()) {
        centred_message("Queue is empty");
        return;
    }
    // Every entry of `visible` already matches the search (refilter keeps it so).
    library_rows(f, m, start, true);
}

// Where a dragged row would go: the first row whose top + 20 lies below the
// pointer, or past the last row (also when the pointer is outside the window).
size_t drop_target(float rows_top, size_t rows) {
    if (!ImGui::IsMousePosValid() || !pointer_in_window()) return rows;
    const float py = ImGui::GetIO().MousePos.y;
    auto below = [&](size_t i) { return rows_top + static_cast<float>(i) * dp(kRowHeight) + dp(20.0f) > py; };
    const float q = std::floor((py - rows_top - dp(20.0f)) / dp(kRowHeight)) + 1.0f;
    size_t i = q <= 0.0f ? 0 : static_cast<size_t>(std::min(q, static_cast<float>(rows)));
    while (i > 0 && below(i - 1)) --i;
    while (i < rows && !below(i)) ++i;
    return i;
}

void paint_drop_line(float y) {
    ImVec2 min, max;
    imx::inner_rect(min, max);
    ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x + dp(8.0f), y), ImVec2(max.x - dp(8.0f), y), palette::kAccent, dp(2.0f));
}

void playlist_view(ListFrame& f, MenuContext& m) {
    const TrackListModel& model = f.model;
    TrackListState& state = f.state;
    std::string name;
    for (const Playlist& p : model.playlists)
        if (model.selected_playlist == p.id) {
            name = p.name;
            break;
        }
    constexpr float kHeading = 17.0f;
    hspace(dp(14.0f), dp(kHeading));
    row_text(dp(kHeading), dp(kHeading), palette::kTextBright, name);
    ImGui::SameLine(0.0f, dp(8.0f));
    char count[32];
    std::snprintf(count, sizeof count, "%zu tracks", model.playlist_tracks.size());
    row_text(dp(12.0f), dp(kHeading), palette::kTextMuted, count);
    space(dp(8.0f));

    const bool searching = !state.search.empty();
    if (searching) {
        state.drag_from.reset();
        hspace(dp(14.0f), dp(11.0f));
        row_text(dp(11.0f), dp(11.0f), palette::kTextMuted, "Clear search to reorder tracks", italic_font());
        space(dp(4.0f));
    }

    std::vector<size_t> rows;  // positions in playlist_tracks
    rows.reserve(model.playlist_tracks.size());
    for (size_t i = 0; i < model.playlist_tracks.size(); ++i)
        if (f.library.matches(model.playlist_tracks[i], f.library.search_lower())) rows.push_back(i);

    paint_column_header(true, rows_width(rows.size()));
    header_rule(ImGui::GetContentRegionAvail().x);
    ImGui::BeginChild("##rows", ImVec2(0.0f, 0.0f), false);
    apply_scroll(state.scroll);
    const bool reorderable = !searching;
    const bool playing = model.playing == PlayState::Playing;
    const TrackStore& tracks = f.library.tracks();
    const bool has_current = model.current && *model.current < tracks.size();
    const int64_t current_id = has_current ? tracks[*model.current].id : 0;
    const float rows_top = ImGui::GetCursorScreenPos().y;
    std::optional<size_t> target;
    if (state.drag_from) target = drop_target(rows_top, rows.size());

    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(rows.size()), dp(kRowHeight));
    while (clipper.Step()) {
        for (int r = clipper.DisplayStart; r < clipper.DisplayEnd; ++r) {
            const size_t pos = rows[static_cast<size_t>(r)];
            const Track& track = model.playlist_tracks[pos];
            if (target == static_cast<size_t>(r)) paint_drop_line(ImGui::GetCursorScreenPos().y);
            ImGui::PushID(static_cast<int>(pos));
            const bool is_current = has_current && current_id == track.id;
            const auto in_library = f.library.index_of_id(track.id);
            const FileState file = in_library ? f.library.file_state(*in_library) : FileState::Present;
            RowResponse resp =
                paint_track_row(track.view(), is_current, playing, static_cast<size_t>(r), reorderable, file);
            if (reorderable && resp.drag_started && !state.drag_from) state.drag_from = pos;
            if (state.drag_from == pos)
                ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(resp.x0, resp.y0), ImVec2(resp.x1, resp.y1),
                                                          kDraggedRowCover);
            if (resp.double_clicked)
                if (auto i = f.library.index_of_id(track.id)) m.action = act::Play{*i};
            row_menu(m, [&] {
                if (menu_item("▶  Play"))
                    if (auto i = f.library.index_of_id(track.id)) m.action = act::Play{*i};
                ImGui::Separator();
                if (menu_item("Remove from Playlist")) m.action = act::RemoveFromPlaylist{track.id};
            });
            ImGui::PopID();
        }
    }
    if (target == rows.size() && !rows.empty())
        paint_drop_line(rows_top + static_cast<float>(rows.size()) * dp(kRowHeight));
    ImGui::EndChild();

    if (!state.drag_from) return;
    bool released = false;
    for (int b = 0; b < ImGuiMouseButton_COUNT; ++b) released = released || ImGui::IsMouseReleased(b);
    if (!released) return;
    // A drag that started this frame has no target yet: it counts as dropped
    // past the end, like a pointer outside the window.
    const size_t from = *state.drag_from;
    const size_t n = model.playlist_tracks.size();
    const size_t t = target.value_or(rows.size());
    const size_t to = t < rows.size() ? (t > from ? t - 1 : t) : (n == 0 ? 0 : n - 1);
    if (to != from) m.action = act::Move{from, to};
    state.drag_from.reset();
}

}  // namespace

void paint_column_header(bool handle_column, float width) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    if (width <= 0.0f) width = ImGui::GetContentRegionAvail().x;
    ImGui::Dummy(ImVec2(std::max(1.0f, width), dp(kHeaderHeight)));
    const Columns c = columns(pos.x, width, handle_column);
    const float y = pos.y + dp(13.0f);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    paint_text(dl, dp(11.0f), c.title_x, y, palette::kTextMuted, "Title");
    paint_text(dl, dp(11.0f), c.artist_x, y, palette::kTextMuted, "Artist");
    paint_text(dl, dp(11.0f), c.album_x, y, palette::kTextMuted, "Album");
    paint_text(dl, dp(11.0f), c.right, y, palette::kTextMuted, "Time", Align::Right);
    probe("Title", ImVec2(c.title_x, pos.y), ImVec2(c.artist_x, pos.y + dp(kHeaderHeight)));
    probe("Time", ImVec2(c.right - text_size(dp(11.0f), "Time").x, pos.y), ImVec2(c.right, pos.y + dp(kHeaderHeight)));
}

RowResponse paint_track_row(const TrackView& track, bool is_current, bool is_playing, size_t row, bool reorderable,
                            FileState state) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
    RowResponse r;
    r.clicked = ImGui::InvisibleButton("##row", ImVec2(width, dp(kRowHeight)));
    r.hovered = ImGui::IsItemHovered();
    r.double_clicked = r.hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left);
    r.drag_started = reorderable && ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left);
    r.x0 = pos.x;
    r.y0 = pos.y;
    r.x1 = pos.x + width;
    r.y1 = pos.y + dp(kRowHeight);
    probe(track.title);

    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 max(r.x1, r.y1);
    if (is_current) dl->AddRectFilled(pos, max, kCurrentRowFill);
    else if (r.hovered || ImGui::IsPopupOpen(kRowMenu)) dl->AddRectFilled(pos, max, palette::kRowHover);
    else if (row % 2 == 0) dl->AddRectFilled(pos, max, kEvenRowFill);

    const float c = pos.y + dp(kRowHeight) * 0.5f;
    const Columns col = columns(pos.x, width, reorderable);
    if (reorderable)
        paint_text(dl, dp(12.0f), col.handle_x, c, r.hovered ? palette::kTextMuted : palette::kHandleIdle, "⠿",
                   Align::Centre);
    if (is_current && is_playing) dl->AddCircleFilled(ImVec2(col.dot_x, c), dp(3.5f), palette::kAccent, 16);
    // A file that is not there: its texts dimmed, a mark, and why on hover.
    const bool absent = state != FileState::Present;
    if (absent) {
        // The mark leads the title, which moves over for it.
        const float mark_x = col.title_x + dp(6.0f);
        // A filled triangle with a dark "!" cut into it: drawn, not a glyph,
        // so it shows the same whatever fonts are installed.
        const float h = dp(11.0f), half = dp(6.5f), top = c - h * 0.55f;
        dl->AddTriangleFilled(ImVec2(mark_x, top), ImVec2(mark_x + half, top + h), ImVec2(mark_x - half, top + h),
                              kAbsentMark);
        dl->AddRectFilled(ImVec2(mark_x - dp(0.8f), top + h * 0.32f), ImVec2(mark_x + dp(0.8f), top + h * 0.70f),
                          palette::kCentralFill);
        dl->AddRectFilled(ImVec2(mark_x - dp(0.8f), top + h * 0.78f), ImVec2(mark_x + dp(0.8f), top + h * 0.92f),
                          palette::kCentralFill);
        probe(state == FileState::Offline ? "offline mark" : "missing mark",
              ImVec2(mark_x - dp(7.0f), c - dp(7.0f)), ImVec2(mark_x + dp(7.0f), c + dp(7.0f)));
        if (r.hovered)
            ImGui::SetTooltip("%s", state == FileState::Offline ? "Offline: its folder is not there (a drive or share)"
                                                                : "File not found");
    }
    const ImU32 bright = absent ? kAbsentText : is_current ? palette::kAccent : palette::kTextBright;
    const ImU32 muted = absent ? kAbsentText : palette::kTextMuted;

    const size_t title_max = char_limit(col.artist_x - col.title_x - dp(16.0f), 8);
    const size_t artist_max = char_limit(col.album_x - col.artist_x - dp(16.0f), 6);
    const size_t album_max = char_limit(col.right - col.album_x - dp(20.0f), 6);
    // Each text stays in its cell: characters wider than the average the
    // limits assume (CJK, Hangul) would otherwise run into the next column.
    auto cell_text = [&](float x, float right, float px, ImU32 colour, const std::string& text) {
        const ImVec4 cell(pos.x, pos.y, right, max.y);
        paint_text(dl, px, x, c, colour, text, Align::Left, nullptr, &cell);
    };
    cell_text(col.title_x + (absent ? dp(kAbsentMarkWidth) : 0.0f), col.artist_x - dp(kCellGap), dp(13.5f), bright,
              truncate_chars(track.title, title_max));
    cell_text(col.artist_x, col.album_x - dp(kCellGap), dp(12.5f), muted, truncate_chars(track.artist, artist_max));
    cell_text(col.album_x, col.right - dp(kTimeWidth), dp(12.5f), muted, truncate_chars(track.album, album_max));
    paint_text(dl, dp(12.0f), col.right, c, muted, duration_text(track.duration.secs), Align::Right);
    return r;
}

TrackAction show_track_list(const TrackListModel& model, LibraryIndex& library, TrackListState& state,
                            bool& creating_playlist) {
    TrackAction action = act::None{};
    const std::vector<Playlist> playlists = model.playlists;
    MenuContext m{action, playlists, creating_playlist, ImGui::GetStyle().ItemSpacing};
    ListFrame f{model, library, state};
    // Every gap in the list is explicit.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, 0.0f));
    space(dp(10.0f));
    search_row(f);
    space(dp(10.0f));
    switch (model.view) {
        case View::Library: library_view(f, m); break;
        case View::Queue: queue_view(f, m); break;
        case View::Playlist: playlist_view(f, m); break;
    }
    state.scroll.reset();  // a view without rows lets the jump go
    ImGui::PopStyleVar();
    return action;
}

}  // namespace tolvaren

#include "ui/sidebar.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>

#include "ui/fonts.h"
#include "ui/imgui_ext.h"
#include "ui/probe.h"
#include "ui/scale.h"
#include "ui/style.h"
#include "ui/widgets.h"
#include "util/text.h"

namespace tolvaren {

namespace {

constexpr float kIndent = 16.0f;
constexpr float kSpinnerSize = 18.0f;
// Between the playlists' area and the hairline above the bottom controls.
constexpr float kRowsGap = 8.0f;
// A playlist's row and the space after it; the gap before the new-playlist row.
constexpr float kPlaylistRowHeight = 28.0f;
constexpr float kPlaylistRowStep = kPlaylistRowHeight + 1.0f;
constexpr float kNewPlaylistGap = 8.0f;
// The name editors' text size.
constexpr float kFieldFont = 13.0f;
constexpr ImU32 kSelectedFill = IM_COL32(220, 80, 64, 18);
// "↻ Re-tag Library" while a re-tag runs: the muted grey at 40 % opacity.
constexpr ImU32 kDimmed = IM_COL32(128, 128, 128, 102);
// The line that says how many tracks' files are not there.
constexpr ImU32 kAbsentNote = IM_COL32(255, 143, 0, 200);

// The application mark: a rounded accent square with a white ring, a smaller
// ring, a dot and a bar rising from the top edge towards the centre.
void paint_mark(ImDrawList* dl, ImVec2 min, float side) {
    const float s = side * 0.5f;
    const ImVec2 c(min.x + s, min.y + s);
    dl->AddRectFilled(min, ImVec2(min.x + side, min.y + side), palette::kAccent, 0.22f * s);
    dl->AddCircle(c, 0.72f * s, palette::kWhite, 48, 0.065f * s);
    dl->AddCircle(c, 0.30f * s, palette::kWhite, 32, 0.05f * s);
    dl->AddCircleFilled(c, 0.10f * s, palette::kWhite, 16);
    const float half = 0.065f * s * 0.5f;
    dl->AddRectFilled(ImVec2(c.x - half, min.y + 0.10f * s), ImVec2(c.x + half, c.y - 0.24f * s), palette::kWhite,
                      0.04f * s);
}

void mark_row() {
    constexpr float kMark = 26.0f;
    hspace(dp(kIndent), dp(kMark));
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(dp(kMark), dp(kMark)));
    paint_mark(ImGui::GetWindowDrawList(), pos, dp(kMark));
    ImGui::SameLine(0.0f, dp(9.0f));
    row_text(dp(15.0f), dp(kMark), palette::kTextBright, "Tolvaren");
}

// A row of the full width that reacts to clicks; returns the response.
struct RowClick {
    bool hovered = false;
    bool clicked = false;
    bool right_clicked = false;
    ImVec2 min, max;
};

RowClick full_width_row(const char* id, float height) {
    RowClick r;
    r.min = ImGui::GetCursorScreenPos();
    const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
    r.clicked = ImGui::InvisibleButton(id, ImVec2(width, height), ImGuiButtonFlags_MouseButtonLeft |
                                                                      ImGuiButtonFlags_MouseButtonRight);
    r.clicked = r.clicked && ImGui::IsMouseReleased(ImGuiMouseButton_Left);
    r.hovered = ImGui::IsItemHovered();
    r.right_clicked = r.hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Right);
    r.max = ImVec2(r.min.x + width, r.min.y + height);
    return r;
}

// Background and bar of a selected row, or the hover fill.
void paint_row_state(ImDrawList* dl, const RowClick& r, bool selected, float bar_top, float bar_bottom) {
    if (selected) {
        dl->AddRectFilled(r.min, r.max, kSelectedFill, dp(4.0f));
        dl->AddRectFilled(ImVec2(r.min.x, r.min.y + bar_top), ImVec2(r.min.x + dp(3.0f), r.min.y + bar_bottom),
                          palette::kAccent, dp(1.5f));
    } else if (r.hovered) {
        dl->AddRectFilled(r.min, r.max, palette::kRowHover, dp(4.0f));
    }
}

void nav_item(const char* label, View item, View& view) {
    constexpr float kHeight = 32.0f;
    ImGui::PushID(label);
    RowClick r = full_width_row("##nav", dp(kHeight));
    ImGui::PopID();
    const bool selected = view == item;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    paint_row_state(dl, r, selected, dp(5.0f), dp(27.0f));
    paint_text(dl, dp(13.5f), r.min.x + dp(22.0f), (r.min.y + r.max.y) * 0.5f,
               selected ? palette::kTextBright : palette::kTextMuted, label);
    probe(label, r.min, r.max);
    if (r.clicked) view = item;
    space(dp(2.0f));
}

bool menu_item(const char* label, ImU32 colour) {
    ensure_glyphs(ImGui::GetFont(), label);  // ImGui draws menu items itself
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    const bool clicked = ImGui::MenuItem(label);
    ImGui::PopStyleColor();
    probe(label);
    return clicked;
}

// The height of a name editor's row: its text field's.
float name_editor_height() { return dp(kFieldFont) + ImGui::GetStyle().FramePadding.y * 2.0f; }

// ImGui's small button, with the glyphs of its label in the current font.
bool small_button(const char* label) {
    ensure_glyphs(ImGui::GetFont(), label);
    const bool clicked = ImGui::SmallButton(label);
    probe(label);
    return clicked;
}

// The inline name editor shared by rename and create. It takes the keyboard
// in the frame it opens (`opening`) and leaves it wherever the user puts it
// afterwards. Enter and Escape act on it only while it has the keyboard; a
// click anywhere outside it ends the edit as "✓" does (a name typed is kept,
// as when a file is renamed in a file manager). Returns the trimmed name when
// committed non-empty; `open` becomes false when it closes.
std::optional<std::string> name_editor(const char* id, std::string& text, float width, bool opening, bool& open) {
    std::optional<std::string> committed;
    ImGui::PushID(id);
    const float height = name_editor_height();
    hspace(dp(kIndent), height);
    const ImGuiID field = ImGui::GetID("##name");
    // Whether the field held the keyboard when this frame's keys came: the
    // field gives it up on Enter or Escape while it is laid out.
    const bool had_keyboard = imx::active_text_field(field).has_value();
    if (opening) ImGui::SetKeyboardFocusHere();
    ImGui::PushFont(font_at(dp(kFieldFont)));
    text_field("##name", "Playlist name", text, width);
    probe("Playlist name");
    const ImVec2 editor_min = ImGui::GetItemRectMin();
    ImGui::PopFont();
    ImGui::SameLine(0.0f, dp(4.0f));
    ImGui::PushFont(font_at(dp(11.0f)));
    const bool confirm = small_button("✓");
    ImGui::SameLine(0.0f, dp(4.0f));
    const bool cancel = small_button("✕");
    const ImVec2 editor_max = ImGui::GetItemRectMax();
    ImGui::PopFont();
    ImGui::PopID();

    bool enter = false, escape = false;
    if (had_keyboard) {
        enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
        escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
    }
    bool clicked_outside = false;
    if (!opening) {
        const ImVec2 max(editor_max.x, std::max(editor_max.y, editor_min.y + height));
        for (int b = 0; b < ImGuiMouseButton_COUNT; ++b) {
            if (!ImGui::IsMouseClicked(b)) continue;
            const ImVec2 p = ImGui::GetIO().MouseClickedPos[b];
            if (p.x < editor_min.x || p.y < editor_min.y || p.x >= max.x || p.y >= max.y) clicked_outside = true;
        }
    }
    if (enter || confirm || (clicked_outside && !escape && !cancel)) {
        const std::string_view name = trim(text);
        if (!name.empty()) committed = std::string(name);
        open = false;
        text.clear();
    }
    if (escape || cancel) {
        open = false;
        text.clear();
    }
    return committed;
}

// Scrolls the playlists' area so that an editor opening this frame is in
// view: the rename row where its playlist's row was, the new-playlist row
// at the end.
void keep_editor_in_view(const SidebarModel& model, PlaylistEditor& editor, float area_height) {
    float top = 0.0f, bottom = 0.0f;
    const float editor_height = name_editor_height();
    const float rows = static_cast<float>(model.playlists.size()) * dp(kPlaylistRowStep);
    if (editor.renaming_playlist && editor.rename_shown != editor.renaming_playlist) {
        const auto it = std::find_if(model.playlists.begin(), model.playlists.end(),
                                     [&](const Playlist& p) { return p.id == *editor.renaming_playlist; });
        if (it == model.playlists.end()) return;
        top = static_cast<float>(it - model.playlists.begin()) * dp(kPlaylistRowStep);
        bottom = top + editor_height;
    } else if (editor.creating_playlist && !editor.create_shown) {
        top = rows + dp(kNewPlaylistGap);
        bottom = top + editor_height;
    } else {
        return;
    }
    if (top < editor.scroll) editor.scroll = top;
    else if (bottom > editor.scroll + area_height) editor.scroll = bottom - area_height;
}

// `menu_spacing`: the item spacing menus are laid out with (the sidebar's own
// rows have none).
void playlist_rows(const SidebarModel& model, View& view, std::optional<int64_t>& selected_playlist,
                   PlaylistEditor& editor, SidebarRequests& requests, ImVec2 menu_spacing) {
    const std::vector<Playlist> playlists = model.playlists;  // a copy: the rows are laid out from one snapshot
    const std::optional<int64_t> rename_was_shown = editor.rename_shown;
    const bool create_was_shown = editor.create_shown;
    editor.rename_shown.reset();
    editor.create_shown = false;
    for (const Playlist& p : playlists) {
        ImGui::PushID(static_cast<int>(p.id));
        if (editor.renaming_playlist == p.id) {
            bool open = true;
            const bool opening = rename_was_shown != p.id;
            editor.rename_shown = p.id;
            if (auto name = name_editor("##rename", editor.rename_text, dp(124.0f), opening, open))
                requests.pending_rename = std::make_pair(p.id, std::move(*name));
            if (!open) editor.renaming_playlist.reset();
            space(dp(2.0f));
            ImGui::PopID();
            continue;
        }
        RowClick r = full_width_row("##playlist", dp(kPlaylistRowHeight));
        const bool selected = view == View::Playlist && selected_playlist == p.id;
        ImDrawList* dl = ImGui::GetWindowDrawList();
        paint_row_state(dl, r, selected, dp(4.0f), dp(24.0f));
        paint_text(dl, dp(13.0f), r.min.x + dp(22.0f), (r.min.y + r.max.y) * 0.5f,
                   selected ? palette::kTextBright : palette::kTextMuted, p.name);
        probe(p.name, r.min, r.max);
        if (r.clicked) {
            view = View::Playlist;
            selected_playlist = p.id;
        }
        if (r.right_clicked) ImGui::OpenPopup("##playlist_menu");
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, menu_spacing);
        if (ImGui::BeginPopup("##playlist_menu")) {
            paint_popup_shadow();
            if (menu_item("✏  Rename", palette::kTextBright)) {
                editor.renaming_playlist = p.id;
                editor.rename_text = p.name;
            }
            ImGui::Separator();
            if (menu_item("🗑  Delete", palette::kAccent)) requests.pending_delete_playlist = p.id;
            ImGui::EndPopup();
        }
        ImGui::PopStyleVar();
        space(dp(kPlaylistRowStep) - dp(kPlaylistRowHeight));
        ImGui::PopID();
    }
    space(dp(kNewPlaylistGap));
    if (editor.creating_playlist) {
        bool open = true;
        const bool opening = !create_was_shown;
        editor.create_shown = true;
        if (auto name = name_editor("##create", editor.new_playlist_name, dp(120.0f), opening, open))
            requests.pending_create_playlist = std::move(*name);
        if (!open) editor.creating_playlist = false;
    } else {
        hspace(dp(kIndent), dp(12.0f));
        if (clickable_text("##new_playlist", dp(12.0f), dp(12.0f), palette::kTextMuted, "+ New Playlist"))
            editor.creating_playlist = true;
    }
}

// The menu a secondary click on "↻ Re-tag Library" (or on the track count)
// opens when the last run changed files that can be restored, or when tracks
// are missing: an item for each. Removing the missing tracks asks once more.
// Opens it on a secondary click on the item just laid out.
void open_library_menu(const SidebarModel& model) {
    if ((model.restorable_run_files > 0 || model.missing_count > 0) && ImGui::IsItemClicked(ImGuiMouseButton_Right))
        ImGui::OpenPopup("##retag_menu");
}

// Lays out the menu and its confirmation while open; once per frame.
void library_menu(const SidebarModel& model, SidebarRequests& requests, ImVec2 menu_spacing) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, menu_spacing);
    bool confirm = false;
    if (ImGui::BeginPopup("##retag_menu")) {
        paint_popup_shadow();
        char label[80];
        if (model.restorable_run_files > 0) {
            std::snprintf(label, sizeof label, "\u21BA  Restore Last Re-tag (%zu %s)", model.restorable_run_files,
                          model.restorable_run_files == 1 ? "file" : "files");
            if (menu_item(label, palette::kTextBright)) requests.restore_run_requested = true;
        }
        if (model.missing_count > 0) {
            std::snprintf(label, sizeof label, "Remove Missing Tracks (%zu)", model.missing_count);
            if (menu_item(label, palette::kTextBright)) confirm = true;
        }
        ImGui::EndPopup();
    }
    if (confirm) ImGui::OpenPopup("##remove_missing");
    if (ImGui::BeginPopup("##remove_missing")) {
        paint_popup_shadow();
        char question[96];
        std::snprintf(question, sizeof question, "Remove %zu missing %s and their playlist entries?",
                      model.missing_count, model.missing_count == 1 ? "track" : "tracks");
        row_text(dp(12.0f), dp(18.0f), palette::kTextBright, question);
        if (menu_item("Remove", palette::kAccent)) requests.remove_missing_requested = true;
        if (menu_item("Cancel", palette::kTextMuted)) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    ImGui::PopStyleVar();
}

// The controls anchored to the bottom, laid out from the bottom up. Returns
// the top of the hairline above them.
float library_controls(const SidebarModel& model, SidebarRequests& requests, ImVec2 panel_min, ImVec2 panel_max,
                       ImVec2 menu_spacing) {
    float y = panel_max.y - dp(12.0f);
    const float x = panel_min.x + dp(kIndent);
    auto place = [&](float height) {
        y -= height;
        ImGui::SetCursorScreenPos(ImVec2(x, y));
    };
    if (model.track_count > 0) {
        char count[48];
        std::snprintf(count, sizeof count, "%zu tracks", model.track_count);
        place(dp(11.0f));
        row_text(dp(11.0f), dp(11.0f), palette::kTextMuted, count);
        open_library_menu(model);
        y -= dp(4.0f);
    }
    if (model.missing_count > 0 || model.offline_count > 0) {
        char absent[96];
        if (model.missing_count > 0 && model.offline_count > 0)
            std::snprintf(absent, sizeof absent, "⚠ %zu missing · %zu offline", model.missing_count, model.offline_count);
        else if (model.missing_count > 0)
            std::snprintf(absent, sizeof absent, "⚠ %zu missing", model.missing_count);
        else
            std::snprintf(absent, sizeof absent, "⚠ %zu offline", model.offline_count);
        place(dp(11.0f));
        row_text(dp(11.0f), dp(11.0f), kAbsentNote, absent);
        open_library_menu(model);
        y -= dp(4.0f);
    }
    // Above the count, in two lines (the panel is too narrow for one): what
    // keeps tracks out of the library file, and how many.
    if (!model.storage_note.empty()) {
        const std::string_view note = model.storage_note;
        const size_t colon = note.find(": ");
        const std::string_view first = colon == std::string_view::npos ? note : note.substr(0, colon + 1);
        if (colon != std::string_view::npos) {
            place(dp(11.0f));
            row_text(dp(11.0f), dp(11.0f), palette::kWarning, note.substr(colon + 2));
            y -= dp(2.0f);
        }
        place(dp(11.0f));
        row_text(dp(11.0f), dp(11.0f), palette::kWarning, first);
        y -= dp(4.0f);
    }
    auto busy_row = [&](float px, std::string_view text, SpinnerPace pace) {
        place(dp(kSpinnerSize));
        spinner(dp(kSpinnerSize), pace);
        ImGui::SameLine(0.0f, dp(6.0f));
        row_text(px, dp(kSpinnerSize), palette::kTextMuted, text);
        y -= dp(4.0f);
    };
    if (model.scanning) busy_row(dp(12.0f), "Scanning…", SpinnerPace::Smooth);
    if (model.tagging) busy_row(dp(11.0f), tag_status_line(model.tag_status), SpinnerPace::Slow);
    place(dp(12.5f));
    if (clickable_text("##add_folder", dp(12.5f), dp(12.5f), palette::kTextMuted, "+ Add Folder"))
        requests.add_folder_requested = true;
    y -= dp(4.0f);
    place(dp(12.0f));
    if (clickable_text("##retag", dp(12.0f), dp(12.0f), model.tagging ? kDimmed : palette::kTextMuted, "↻ Re-tag Library") &&
        !model.tagging)
        requests.retag_requested = true;
    open_library_menu(model);
    library_menu(model, requests, menu_spacing);
    y -= dp(8.0f);
    y -= 1.0f;  // the hairline: one physical pixel at every scale
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(panel_min.x + dp(kIndent), y),
                                              ImVec2(panel_max.x - dp(kIndent), y + 1.0f), palette::kHairline);
    return y;
}

}  // namespace

std::string tag_status_line(std::string_view status) {
    if (status.empty()) return "Tagging…";
    if (status.size() < 23) return std::string(status);
    size_t cut = 20;
    while (cut > 0 && (static_cast<unsigned char>(status[cut]) & 0xC0) == 0x80) --cut;
    return std::string(status.substr(0, cut)) + "…";
}

void show_sidebar(const SidebarModel& model, View& view, std::optional<int64_t>& selected_playlist,
                  PlaylistEditor& editor, SidebarRequests& requests) {
    const ImVec2 panel_min = ImGui::GetWindowPos();
    const ImVec2 panel_max(panel_min.x + ImGui::GetWindowWidth(), panel_min.y + ImGui::GetWindowHeight());
    const ImVec2 menu_spacing = ImGui::GetStyle().ItemSpacing;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, 0.0f));
    space(dp(20.0f));
    mark_row();
    space(dp(28.0f));
    nav_item("Library", View::Library, view);
    nav_item("Queue", View::Queue, view);
    space(dp(20.0f));
    hspace(dp(kIndent), dp(10.0f));
    row_text(dp(10.0f), dp(10.0f), palette::kTextMuted, "PLAYLISTS");
    space(dp(6.0f));
    // The bottom controls first: the playlists take the room above them. When
    // they need more, they are cut off above the controls and scroll inside
    // their own area (the wheel, or the edited row brought into view), so no
    // name is drawn over a control and no click meant for one lands on a row.
    const ImVec2 rows_top = ImGui::GetCursorScreenPos();
    const float controls_top = library_controls(model, requests, panel_min, panel_max, menu_spacing);
    const float area_height = std::max(0.0f, controls_top - dp(kRowsGap) - rows_top.y);
    keep_editor_in_view(model, editor, area_height);
    ImGui::SetCursorScreenPos(ImVec2(rows_top.x, rows_top.y - editor.scroll));
    ImGui::PushClipRect(ImVec2(panel_min.x, rows_top.y), ImVec2(panel_max.x, rows_top.y + area_height), true);
    playlist_rows(model, view, selected_playlist, editor, requests, menu_spacing);
    const float content_height = ImGui::GetCursorScreenPos().y + editor.scroll - rows_top.y;
    ImGui::PopClipRect();
    const float max_scroll = std::max(0.0f, content_height - area_height);
    const ImGuiIO& io = ImGui::GetIO();
    if (io.MouseWheel != 0.0f && ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows) &&
        ImGui::IsMouseHoveringRect(ImVec2(panel_min.x, rows_top.y), ImVec2(panel_max.x, rows_top.y + area_height)))
        editor.scroll -= io.MouseWheel * 3.0f * dp(kPlaylistRowStep);
    editor.scroll = std::clamp(editor.scroll, 0.0f, max_scroll);
    ImGui::PopStyleVar();
}

}  // namespace tolvaren

/*
 * Drives an App through ImGui frames by writing input straight into ImGuiIO, with no window or
 * event queue. The pointer and keyboard helpers end in frame(), where App::update handles the
 * input and its probes fill building_, which then becomes items_. Lookups by label read items_, so
 * at least one frame has to run before the first of them. Glyph lookups read the draw data the
 * last Render left behind. The action and command lists collect across frames until a test drains
 * them.
 */
#include "ui/harness.h"

#include <SDL_scancode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <ostream>
#include <sstream>

#include "ui/fonts.h"
#include "support/host.h"

namespace tolvaren::testing {

namespace {
// Simulated time, not the clock: ImGui's timers advance by the same step however slowly a test
// runs.
constexpr float kFrameTime = 1.0f / 60.0f;

LibraryDb make_db(const TempDir& dir, const std::vector<TrackRow>& rows, const std::vector<std::string>& playlists) {
    LibraryDb db = std::move(LibraryDb::open(dir / "library.db").value());
    // Numbers the paths "/m/0", "/m/1" and so on, so rows with equal titles still get different
    // paths.
    int n = 0;
    for (const TrackRow& r : rows)
        db.upsert_track(Track{native("/m/" + std::to_string(n++)), r.title, r.artist, r.album, Duration{r.secs, 0}, 0})
            .value();
    for (const auto& p : playlists) db.create_playlist(p).value();
    return db;
}
}  // namespace

// Members initialise in declaration order, which this relies on: `dir` exists before make_db opens
// a file in it, and `parts_` before `engine` refers to its second half. Only the first half is
// moved into `app`; the ends stay in `parts_`.
TestApp::TestApp(const std::vector<TrackRow>& rows, const std::vector<std::string>& playlists)
    : parts_(AudioEngine::detached()), engine(parts_.second), app(make_db(dir, rows, playlists), std::move(parts_.first)) {}

size_t TestApp::index_of(std::string_view title) const {
    for (size_t i = 0; i < app.tracks().size(); ++i)
        if (app.tracks()[i].title == title) return i;
    // ADD_FAILURE does not stop the test, so a value still has to be returned.
    ADD_FAILURE() << "no track titled " << title;
    return 0;
}

int64_t TestApp::id_of(std::string_view title) const { return app.tracks()[index_of(title)].id; }

int64_t TestApp::playlist_id(std::string_view name) const {
    // Searches the App's list in memory; stored_playlist_names() reads the database instead.
    for (const Playlist& p : app.playlists)
        if (p.name == name) return p.id;
    ADD_FAILURE() << "no playlist named " << name;
    return 0;
}

std::vector<std::string> TestApp::stored_playlist_names() {
    std::vector<std::string> names;
    // Held in a variable because, before C++23, a range-for over value() of the temporary result
    // would read a destroyed object.
    const std::vector<Playlist> stored = app.db.load_playlists().value();
    for (const Playlist& p : stored) names.push_back(p.name);
    return names;
}

// Writes the entries to the database in the order given and sets the view fields directly. No
// frame runs here, so items() still describes the old screen until the caller runs one.
void TestApp::show_playlist(std::string_view name, const std::vector<std::string_view>& titles) {
    const int64_t pid = playlist_id(name);
    for (auto t : titles) EXPECT_TRUE(app.db.add_to_playlist(pid, id_of(t)).has_value()) << t;
    app.view = View::Playlist;
    app.selected_playlist = pid;
}

std::vector<EngineCommand> TestApp::commands() {
    std::vector<EngineCommand> out;
    // Drains the queue until it is empty. Prepare commands are taken off too, just not returned.
    for (auto r = engine.commands.try_recv(); r.has_value(); r = engine.commands.try_recv())
        if (!std::holds_alternative<cmd::Prepare>(r.value())) out.push_back(std::move(r).value());
    return out;
}

UiHarness::UiHarness(App& a, ImVec2 display, FontOptions fonts) : app(a) {
    ctx_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    // Without file names ImGui reads and writes no settings or log, so no window state carries
    // over from one test to the next.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = display;
    io.DeltaTime = kFrameTime;
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    // The SDL back end's key map: io.KeysDown is indexed by SDL scancode.
    const std::pair<ImGuiKey, SDL_Scancode> keys[] = {
        {ImGuiKey_Tab, SDL_SCANCODE_TAB},        {ImGuiKey_LeftArrow, SDL_SCANCODE_LEFT},
        {ImGuiKey_RightArrow, SDL_SCANCODE_RIGHT}, {ImGuiKey_UpArrow, SDL_SCANCODE_UP},
        {ImGuiKey_DownArrow, SDL_SCANCODE_DOWN}, {ImGuiKey_PageUp, SDL_SCANCODE_PAGEUP},
        {ImGuiKey_PageDown, SDL_SCANCODE_PAGEDOWN}, {ImGuiKey_Home, SDL_SCANCODE_HOME},
        {ImGuiKey_End, SDL_SCANCODE_END},        {ImGuiKey_Insert, SDL_SCANCODE_INSERT},
        {ImGuiKey_Delete, SDL_SCANCODE_DELETE},  {ImGuiKey_Backspace, SDL_SCANCODE_BACKSPACE},
        {ImGuiKey_Space, SDL_SCANCODE_SPACE},    {ImGuiKey_Enter, SDL_SCANCODE_RETURN},
        {ImGuiKey_Escape, SDL_SCANCODE_ESCAPE},  {ImGuiKey_KeyPadEnter, SDL_SCANCODE_KP_ENTER},
        {ImGuiKey_A, SDL_SCANCODE_A},            {ImGuiKey_C, SDL_SCANCODE_C},
        {ImGuiKey_V, SDL_SCANCODE_V},            {ImGuiKey_X, SDL_SCANCODE_X},
        {ImGuiKey_Y, SDL_SCANCODE_Y},            {ImGuiKey_Z, SDL_SCANCODE_Z},
    };
    for (const auto& [key, code] : keys) io.KeyMap[key] = code;
    // Comes before setup_fonts, which builds the atlas for these texts.
    app.note_font_texts();
    setup_fonts(fonts);
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // The pixels are not used. The call makes ImGui build the atlas, which NewFrame requires when
    // no renderer does it.
    io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
    // The sink keeps this member's address, so the harness must stay where it is while probes
    // report.
    set_probe_sink(&building_);
}

UiHarness::~UiHarness() {
    // Detached first, so that no probe writes into a member that is being destroyed. The fonts go
    // while their context still exists.
    set_probe_sink(nullptr);
    shutdown_fonts();
    ImGui::DestroyContext(ctx_);
}

void UiHarness::frame() {
    ImGui::SetCurrentContext(ctx_);
    // Before NewFrame, because ImGui locks the atlas from there until the frame ends.
    update_fonts();
    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = kFrameTime;
    building_.clear();
    ImGui::NewFrame();
    app.update();
    ImGui::Render();
    // Swaps contents, not addresses, so the sink stays valid. building_ now holds the older list,
    // which the next frame clears.
    items_.swap(building_);
    if (!std::holds_alternative<act::None>(app.track_action)) actions_.push_back(app.track_action);
}

void UiHarness::frames(int n) {
    for (int i = 0; i < n; ++i) frame();
}

void UiHarness::move(ImVec2 pos) {
    io().MousePos = pos;
    frame();
}

void UiHarness::move_outside() {
    io().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    frame();
}

// ImGui samples the button once per frame, so a press and a release need a frame each to be
// noticed.
void UiHarness::press(int button) {
    io().MouseDown[button] = true;
    frame();
}

void UiHarness::release(int button) {
    io().MouseDown[button] = false;
    frame();
}

void UiHarness::click(ImVec2 pos, int button) {
    move(pos);
    press(button);
    release(button);
    frame();  // what the click changed is on screen
}

void UiHarness::double_click(ImVec2 pos) {
    // The presses are two frames apart, about 33 ms, well within ImGui's default double-click time
    // of 0.3 s.
    move(pos);
    press();
    release();
    press();
    release();
    frame();
}

void UiHarness::drag_to(ImVec2 from, ImVec2 to, int steps) {
    move(from);
    press();
    // With 4 steps the pointer stops at 25, 50, 75 and 100 % of the way, so the last frame is at
    // `to`.
    for (int i = 1; i <= steps; ++i) {
        float f = static_cast<float>(i) / static_cast<float>(steps);
        move(ImVec2(from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f));
    }
}

void UiHarness::move(std::string_view label) {
    ImVec2 c = centre(label);
    // A negative x is centre()'s mark for a missing label, whose failure is already recorded.
    if (c.x >= 0) move(c);
}

void UiHarness::click(std::string_view label, int button) {
    ImVec2 c = centre(label);
    if (c.x >= 0) click(c, button);
}

void UiHarness::click_last(std::string_view label) {
    const ProbeItem* last = nullptr;
    for (const ProbeItem& item : items_)
        if (item.label == label) last = &item;
    if (last == nullptr) {
        ADD_FAILURE() << "nothing on screen labelled \"" << label << "\"";
        return;
    }
    // The centre is computed before click() starts, since its frames swap items_ and leave `last`
    // stale.
    click(ImVec2((last->min.x + last->max.x) * 0.5f, (last->min.y + last->max.y) * 0.5f));
}

void UiHarness::double_click(std::string_view label) {
    ImVec2 c = centre(label);
    if (c.x >= 0) double_click(c);
}

void UiHarness::type(std::string_view utf8) {
    // Copied because ImGui wants a terminated string, which a string_view need not be.
    io().AddInputCharactersUTF8(std::string(utf8).c_str());
    frame();
}

void UiHarness::key(ImGuiKey k, bool ctrl) { scancode(io().KeyMap[k], ctrl); }

// One frame sees the key down and the next sees it up, with Ctrl unchanged across both. A Ctrl the
// caller already held stays down afterwards, even when `ctrl` is false.
void UiHarness::scancode(int code, bool ctrl) {
    const bool held = io().KeyCtrl;  // a caller may hold Ctrl itself
    io().KeyCtrl = held || ctrl;
    io().KeysDown[code] = true;
    frame();
    io().KeysDown[code] = false;
    frame();
    io().KeyCtrl = held;
}

// Returns the first match when labels repeat, as a copy that outlives later frames.
std::optional<ProbeItem> UiHarness::find(std::string_view label) const {
    for (const ProbeItem& item : items_)
        if (item.label == label) return item;
    return std::nullopt;
}

ImVec2 UiHarness::centre(std::string_view label) const {
    auto item = find(label);
    if (!item) {
        ADD_FAILURE() << "nothing on screen labelled \"" << label << "\"";
        return ImVec2(-1.0f, -1.0f);
    }
    return ImVec2((item->min.x + item->max.x) * 0.5f, (item->min.y + item->max.y) * 0.5f);
}

std::vector<DrawnGlyph> UiHarness::glyphs_in(ImVec2 min, ImVec2 max) const {
    // Each glyph has a rectangle of its own in the atlas: its texture
    // coordinates name it. ImGui writes a glyph's four corners in a row,
    // top-left first.
    std::map<std::array<float, 4>, char32_t> by_uv;
    // Exact float keys work because ImGui copies a glyph's coordinates unchanged into its
    // vertices.
    for (const ImFont* font : ImGui::GetIO().Fonts->Fonts)
        for (const ImFontGlyph& g : font->Glyphs)
            if (g.Visible) by_uv[{g.U0, g.V0, g.U1, g.V1}] = static_cast<char32_t>(g.Codepoint);
    std::vector<DrawnGlyph> out;
    const ImDrawData* dd = ImGui::GetDrawData();
    for (int n = 0; dd != nullptr && n < dd->CmdListsCount; ++n) {
        const ImVector<ImDrawVert>& v = dd->CmdLists[n]->VtxBuffer;
        // Other shapes have any number of vertices, so the scan slides by one until four in a row
        // form a glyph.
        for (int i = 0; i + 3 < v.Size; ++i) {
            const ImDrawVert &a = v[i], &c = v[i + 2];
            // Corners run (U0,V0), (U1,V0), (U1,V1), (U0,V1). A plain filled rectangle passes too,
            // with one coordinate at all four corners, but is then not found in the map.
            if (v[i + 1].uv.x != c.uv.x || v[i + 1].uv.y != a.uv.y || v[i + 3].uv.x != a.uv.x || v[i + 3].uv.y != c.uv.y)
                continue;
            auto it = by_uv.find({a.uv.x, a.uv.y, c.uv.x, c.uv.y});
            if (it == by_uv.end()) continue;
            // Left and top edges count as inside, right and bottom do not, so adjoining rectangles
            // do not share a glyph.
            if (a.pos.x < min.x || a.pos.y < min.y || a.pos.x >= max.x || a.pos.y >= max.y) continue;
            out.push_back(DrawnGlyph{it->second, a.pos, c.pos});
            // With the loop's own increment this skips the whole quad.
            i += 3;
        }
    }
    return out;
}

std::u32string UiHarness::chars_in(ImVec2 min, ImVec2 max) const {
    std::u32string out;
    for (const DrawnGlyph& g : glyphs_in(min, max)) out += g.c;
    return out;
}

std::vector<TrackAction> UiHarness::actions() {
    std::vector<TrackAction> out;
    // The swap leaves actions_ empty, so a second call without a frame between returns nothing.
    out.swap(actions_);
    return out;
}

std::string describe(const TrackAction& action) {
    // Streams rather than string sums: g++ 12 warns falsely (-Wrestrict) on those.
    struct V {
        std::ostringstream& out;
        void operator()(const act::None&) const { out << "None"; }
        void operator()(const act::Play& p) const { out << "Play{" << p.index << "}"; }
        void operator()(const act::AddToPlaylist& a) const {
            out << "AddToPlaylist{" << a.playlist_id << ", " << a.track_id << "}";
        }
        void operator()(const act::RemoveFromPlaylist& r) const { out << "RemoveFromPlaylist{" << r.track_id << "}"; }
        void operator()(const act::Move& m) const { out << "Move{" << m.from << ", " << m.to << "}"; }
        void operator()(const act::RestoreTags& r) const { out << "RestoreTags{" << r.index << "}"; }
    };
    std::ostringstream out;
    // Picks the overload for the alternative held: act::Move from 2 to 5 prints "Move{2, 5}".
    std::visit(V{out}, action);
    return out.str();
}

}  // namespace tolvaren::testing

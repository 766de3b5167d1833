#include "ui/fonts.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <imgui_freetype.h>

#include "platform/platform.h"

namespace tolvaren {

namespace {

// Characters every size gets: Latin, Greek, Cyrillic, general punctuation.
constexpr char32_t kBaseRanges[][2] = {
    {0x0020, 0x007E}, {0x00A0, 0x017F}, {0x0370, 0x03FF}, {0x0400, 0x04FF}, {0x2000, 0x206F}, {0xFFFD, 0xFFFD},
};
// Every symbol the screens draw.
constexpr std::u32string_view kSymbols =
    U"⌕⠿♪⇄⏮⏭▶⏸↻⟳▣✕✓✏🗑＋▸…🔇🔈🔉🔊•·";
// The 56-px size draws only a placeholder symbol: it gets ASCII and the symbols.
constexpr float kLargeOnly = 56.0f;
constexpr float kDefaultSize = 12.5f;
constexpr float kItalicSize = 11.0f;
constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr std::chrono::milliseconds kBatchInterval{1000};

struct FontFile {
    platform::FontFace face;
    std::vector<unsigned char> data;  // read on first use; the atlas borrows it

    bool covers(char32_t c) const { return face.covers && face.covers(c); }
    bool load() {
        if (!data.empty()) return true;
        std::ifstream in(face.file, std::ios::binary | std::ios::ate);
        const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : 0;
        if (size <= 0) return false;
        data.resize(static_cast<size_t>(size));
        in.seekg(0);
        if (!in.read(reinterpret_cast<char*>(data.data()), size)) data.clear();
        return !data.empty();
    }
};

struct FontState {
    ImFontAtlas* atlas = nullptr;
    std::vector<FontFile> files;  // fallback order: the proportional family first
    std::optional<FontFile> italic;
    // Code points already decided on: in the atlas, or covered by no font.
    std::vector<bool> known = std::vector<bool>(kMaxCodePoint + 1, false);
    std::vector<char32_t> wanted;   // non-base characters the atlas holds
    std::vector<char32_t> pending;  // seen since the last build, not decided yet
    std::vector<bool> is_pending = std::vector<bool>(kMaxCodePoint + 1, false);
    // A pending character is on screen (drawn or typed): rebuild before the
    // next frame. Characters only known from tracks wait for the next batch.
    bool urgent = false;
    std::chrono::steady_clock::time_point last_build;
    bool built = false;
    // Glyph ranges handed to the atlas; they must outlive every build.
    std::vector<std::vector<ImWchar>> ranges;
    ImFont* by_size[std::size(kFontSizes)] = {};
    ImFont* italic_font = nullptr;
};

std::unique_ptr<FontState> g_fonts;
FontClock g_clock = &std::chrono::steady_clock::now;

// The state, made on first use (texts may be noted before the first build).
FontState& state() {
    if (!g_fonts) g_fonts = std::make_unique<FontState>();
    return *g_fonts;
}

// The installed fonts in fallback order (from the platform layer).
std::vector<FontFile> find_font_files() {
    std::vector<FontFile> files;
    for (platform::FontFace& face : platform::font_faces()) files.push_back(FontFile{std::move(face), {}});
    return files;
}

std::optional<FontFile> find_italic() {
    auto face = platform::italic_font_face();
    if (!face) return std::nullopt;
    return FontFile{std::move(*face), {}};
}

// Calls f(code point) for each non-ASCII character of a UTF-8 text
// (malformed bytes are skipped).
template <typename F>
void for_each_non_ascii(std::string_view s, F&& f) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char b = *p;
        if (b < 0x80) {
            ++p;
            continue;
        }
        int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
        if (extra < 0 || end - p <= extra) {
            ++p;
            continue;
        }
        char32_t c = b & (0x3F >> extra);
        bool ok = true;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) ok = false;
            c = (c << 6) | (p[i] & 0x3F);
        }
        p += ok ? extra + 1 : 1;
        if (ok && c <= kMaxCodePoint) f(c);
    }
}

// Notes the characters of a text; `shown` when it is on screen now.
void note(FontState& st, std::string_view text, bool shown) {
    for_each_non_ascii(text, [&](char32_t c) {
        if (!st.known[c]) {
            st.known[c] = true;
            st.is_pending[c] = true;
            st.pending.push_back(c);
            st.urgent = st.urgent || shown;
        } else if (shown && st.is_pending[c]) {
            st.urgent = true;
        }
    });
}

// Takes the pending characters: those some font covers join `wanted`.
// Returns true when any did.
bool take_pending(FontState& st) {
    bool added = false;
    for (char32_t c : st.pending) {
        st.is_pending[c] = false;
        bool covered = std::any_of(st.files.begin(), st.files.end(), [&](const FontFile& f) { return f.covers(c); });
        if (covered) {
            st.wanted.push_back(c);
            added = true;
        }
    }
    st.pending.clear();
    st.urgent = false;
    return added;
}

// ImGui glyph ranges (pairs, zero-terminated) from sorted code points.
std::vector<ImWchar> to_ranges(std::vector<char32_t> cps) {
    std::sort(cps.begin(), cps.end());
    cps.erase(std::unique(cps.begin(), cps.end()), cps.end());
    std::vector<ImWchar> out;
    for (size_t i = 0; i < cps.size();) {
        size_t j = i;
        while (j + 1 < cps.size() && cps[j + 1] == cps[j] + 1) ++j;
        out.push_back(static_cast<ImWchar>(cps[i]));
        out.push_back(static_cast<ImWchar>(cps[j]));
        i = j + 1;
    }
    out.push_back(0);
    return out;
}

// Splits code points among the font files: each goes to the first that covers it.
std::vector<std::vector<char32_t>> assign(const FontState& st, const std::vector<char32_t>& cps) {
    std::vector<std::vector<char32_t>> per_file(st.files.size());
    for (char32_t c : cps) {
        for (size_t i = 0; i < st.files.size(); ++i) {
            if (st.files[i].covers(c)) {
                per_file[i].push_back(c);
                break;
            }
        }
    }
    return per_file;
}

// Adds one size: the first file with characters is the base, the rest merge into it.
ImFont* add_size(FontState& st, float px, const std::vector<size_t>& range_of_file) {
    ImFont* font = nullptr;
    for (size_t i = 0; i < st.files.size(); ++i) {
        if (range_of_file[i] == SIZE_MAX || !st.files[i].load()) continue;
        ImFontConfig cfg;
        cfg.FontDataOwnedByAtlas = false;
        cfg.FontNo = st.files[i].face.index;
        cfg.MergeMode = font != nullptr;
        cfg.PixelSnapH = true;
        FontFile& f = st.files[i];
        ImFont* added = st.atlas->AddFontFromMemoryTTF(f.data.data(), static_cast<int>(f.data.size()), px, &cfg,
                                                       st.ranges[range_of_file[i]].data());
        if (font == nullptr) font = added;
    }
    return font;
}

std::vector<size_t> make_ranges(FontState& st, const std::vector<char32_t>& cps) {
    auto per_file = assign(st, cps);
    std::vector<size_t> index(st.files.size(), SIZE_MAX);
    for (size_t i = 0; i < per_file.size(); ++i) {
        if (per_file[i].empty()) continue;
        st.ranges.push_back(to_ranges(std::move(per_file[i])));
        index[i] = st.ranges.size() - 1;
    }
    return index;
}

void build(FontState& st) {
    ImFontAtlas* atlas = st.atlas;
    atlas->Clear();
    st.ranges.clear();
    st.ranges.reserve(st.files.size() * 2 + 1);
    std::fill(std::begin(st.by_size), std::end(st.by_size), nullptr);
    st.italic_font = nullptr;
    atlas->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;

    std::vector<char32_t> base;
    for (auto [lo, hi] : kBaseRanges)
        for (char32_t c = lo; c <= hi; ++c) base.push_back(c);
    std::vector<char32_t> small(kSymbols.begin(), kSymbols.end());
    for (char32_t c = 0x20; c < 0x7F; ++c) small.push_back(c);
    std::vector<char32_t> all = base;
    all.insert(all.end(), kSymbols.begin(), kSymbols.end());
    all.insert(all.end(), st.wanted.begin(), st.wanted.end());

    const auto full = make_ranges(st, all);
    const auto large = make_ranges(st, small);
    for (size_t i = 0; i < std::size(kFontSizes); ++i)
        st.by_size[i] = add_size(st, kFontSizes[i], kFontSizes[i] == kLargeOnly ? large : full);

    // The italic face: an installed oblique or italic file, else the
    // regular face slanted by FreeType.
    FontFile* slanted = st.italic && st.italic->load() ? &*st.italic : nullptr;
    FontFile* upright = !slanted && !st.files.empty() && st.files.front().load() ? &st.files.front() : nullptr;
    if (FontFile* f = slanted ? slanted : upright) {
        st.ranges.push_back(to_ranges(base));
        ImFontConfig cfg;
        cfg.FontDataOwnedByAtlas = false;
        cfg.FontNo = f->face.index;
        if (upright) cfg.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_Oblique;
        st.italic_font = atlas->AddFontFromMemoryTTF(f->data.data(), static_cast<int>(f->data.size()), kItalicSize,
                                                     &cfg, st.ranges.back().data());
    }

    if (atlas->Fonts.empty()) {
        ImFont* fallback = atlas->AddFontDefault();
        std::fill(std::begin(st.by_size), std::end(st.by_size), fallback);
    }
    atlas->Build();
    ImGui::GetIO().FontDefault = font_at(kDefaultSize);
    st.last_build = g_clock();
    st.built = true;
}

}  // namespace

bool setup_fonts() {
    FontState& st = state();
    st.atlas = ImGui::GetIO().Fonts;
    st.files = find_font_files();
    st.italic = find_italic();
    for (auto [lo, hi] : kBaseRanges)
        for (char32_t c = lo; c <= hi; ++c) st.known[c] = true;
    for (char32_t c : kSymbols) st.known[c] = true;
    take_pending(st);
    build(st);
    return !st.files.empty();
}

bool update_fonts() {
    if (!g_fonts || !g_fonts->built) return false;
    FontState& st = *g_fonts;
    if (st.pending.empty()) return false;
    // A scan can bring new characters every frame for a while; characters
    // that are not on screen yet are added in batches, not frame by frame.
    const bool batch_due = g_clock() - st.last_build >= kBatchInterval;
    if (!st.urgent && !batch_due) return false;
    if (!take_pending(st)) return false;
    build(st);
    return true;
}

ImFont* font_at(float px) {
    if (!g_fonts) return ImGui::GetFont();
    size_t best = 0;
    for (size_t i = 1; i < std::size(kFontSizes); ++i)
        if (std::fabs(kFontSizes[i] - px) < std::fabs(kFontSizes[best] - px)) best = i;
    ImFont* f = g_fonts->by_size[best];
    return f != nullptr ? f : ImGui::GetFont();
}

ImFont* italic_font() {
    if (g_fonts && g_fonts->italic_font != nullptr) return g_fonts->italic_font;
    return font_at(kItalicSize);
}

void note_text(std::string_view text) { note(state(), text, true); }

void note_library_text(std::string_view text) { note(state(), text, false); }

void set_font_clock(FontClock clock) { g_clock = clock != nullptr ? clock : &std::chrono::steady_clock::now; }

void shutdown_fonts() { g_fonts.reset(); }

}  // namespace tolvaren

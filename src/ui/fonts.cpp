#include "ui/fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SIZES_H
#include FT_SYNTHESIS_H
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/path_text.h"
#include "platform/fonts.h"
#include "ui/display_text.h"
#include "ui/scale.h"

namespace tolvaren {

namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kEllipsis = 0x2026;
// Every symbol the screens draw. ImGui's menus draw some of them itself, at
// the default size, where they are kept from the start.
constexpr std::u32string_view kSymbols = U"⌕⠿♪⇄⏮⏭▶⏸↻⟳▣✕✓✏🗑＋▸…🔇🔈🔉🔊•·";
// The cover placeholder's size draws one symbol and no text.
constexpr float kSymbolOnlySize = 56.0f;
constexpr float kDefaultSize = 12.5f;
constexpr float kItalicSize = 11.0f;
constexpr int kAtlasWidth = 1024;
// The glyph rectangle's rows at most (the texture adds ImGui's few).
constexpr int kMaxGlyphRows = 4000;
constexpr int kPadding = 1;  // between glyphs: keeps linear filtering from bleeding

// One font file (one face of it), in fallback order.
struct FontSource {
    std::string path;
    int index = 0;
    // Whether the face has a glyph for a character; empty: ask the face itself.
    std::function<bool(char32_t)> covers;
};

struct FontSources {
    std::vector<FontSource> regular;  // the proportional family first
    std::optional<FontSource> italic;
};

// ---- Font discovery (the platform layer) ----------------------------------

FontSource source_of(platform::FontFace face) {
    // FreeType takes a file name in bytes (on Windows, in the system's code
    // page): a font outside an ASCII path there fails to open and is skipped.
    return FontSource{platform::path_to_bytes(face.file.native()), face.index, std::move(face.covers)};
}

// The installed outline fonts, the proportional family first, and an italic
// or oblique face of it when one is installed.
FontSources find_font_sources() {
    FontSources out;
    for (platform::FontFace& face : platform::font_faces()) out.regular.push_back(source_of(std::move(face)));
    if (auto italic = platform::italic_font_face()) out.italic = source_of(std::move(*italic));
    return out;
}

// What find_fonts_early's thread finds, for the next setup_fonts.
std::future<FontSources> g_found_early;

// ---- FreeType ---------------------------------------------------------------

struct FreeTypeLibrary {
    FT_Library handle = nullptr;
    FreeTypeLibrary() {
        if (FT_Init_FreeType(&handle) != 0) handle = nullptr;
    }
    ~FreeTypeLibrary() {
        if (handle != nullptr) FT_Done_FreeType(handle);
    }
    FreeTypeLibrary(const FreeTypeLibrary&) = delete;
    FreeTypeLibrary& operator=(const FreeTypeLibrary&) = delete;
};

// A font file's face, opened on first use. FreeType maps the file (or reads
// what it needs), so its data is held once however many sizes draw from it.
struct Face {
    FontSource source;
    FT_Face face = nullptr;
    bool failed = false;

    explicit Face(FontSource s) : source(std::move(s)) {}
    ~Face() {
        if (face != nullptr) FT_Done_Face(face);  // also frees the sizes
    }
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;

    FT_Face open(FT_Library library) {
        if (face != nullptr || failed) return face;
        if (library == nullptr || FT_New_Face(library, source.path.c_str(), source.index, &face) != 0 ||
            FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0) {
            if (face != nullptr) FT_Done_Face(face);
            face = nullptr;
            failed = true;
        }
        return face;
    }

    // The glyph index of `c`, or 0 when this face cannot draw it.
    FT_UInt glyph_of(FT_Library library, char32_t c) {
        if (source.covers && !source.covers(c)) return 0;
        FT_Face f = open(library);
        return f != nullptr ? FT_Get_Char_Index(f, c) : 0;
    }

    // Makes the face draw at a size: with `real_height`, the height from the
    // top of its highest glyph to the bottom of its lowest is `height` (as
    // ImGui's FreeType builder sizes a font); otherwise its em is `height`.
    // Heights in 1/64 px. Returns false when FreeType refuses.
    bool activate(FT_F26Dot6 height, bool real_height) {
        const FT_F26Dot6 key = real_height ? -height : height;
        for (auto& [k, size] : sizes)
            if (k == key) return FT_Activate_Size(size) == 0;
        FT_Size size = nullptr;
        if (FT_New_Size(face, &size) != 0 || FT_Activate_Size(size) != 0) return false;
        FT_Size_RequestRec req{};
        req.type = real_height ? FT_SIZE_REQUEST_TYPE_REAL_DIM : FT_SIZE_REQUEST_TYPE_NOMINAL;
        req.height = height;
        if (FT_Request_Size(face, &req) != 0) return false;
        sizes.emplace_back(key, size);
        return true;
    }

private:
    std::vector<std::pair<FT_F26Dot6, FT_Size>> sizes;  // made so far, by height (negative: real height)
};

// ---- Room in the atlas ------------------------------------------------------

// Places glyph boxes in shelves (rows) of a rectangle, top to bottom. The
// shelves open before `pin` stay; reset() drops the rest.
class ShelfPacker {
public:
    void init(int x, int y, int w, int h) {
        x_ = x, y_ = y, w_ = w, h_ = h;
        shelves_.clear();
        pinned_ = 0;
    }
    // Top-left corner for a w × h box, or nothing when it does not fit.
    std::optional<std::pair<int, int>> place(int w, int h) {
        if (w > w_ || h > h_) return std::nullopt;
        for (size_t i = pinned_; i < shelves_.size(); ++i) {
            Shelf& s = shelves_[i];
            // A shelf takes boxes up to its height and not much lower.
            if (h <= s.h && h * 4 >= s.h * 3 - 4 && s.x + w <= w_) {
                const int x = s.x;
                s.x += w;
                return std::pair(x_ + x, y_ + s.y);
            }
        }
        const int top = shelves_.empty() ? 0 : shelves_.back().y + shelves_.back().h;
        const int sh = (h + 1) & ~1;  // even heights: boxes of nearby heights share a shelf
        if (top + sh > h_) return std::nullopt;
        shelves_.push_back(Shelf{top, sh, w});
        return std::pair(x_, y_ + top);
    }
    // Closes the shelves opened so far: they keep what they hold.
    void pin() { pinned_ = shelves_.size(); }
    // Drops every shelf opened since pin(); returns the first row they took.
    int reset() {
        const int first = pinned_rows();
        shelves_.resize(pinned_);
        return y_ + first;
    }
    int rows_used() const { return shelves_.empty() ? 0 : shelves_.back().y + shelves_.back().h; }
    int bottom() const { return y_ + h_; }

private:
    struct Shelf {
        int y = 0, h = 0, x = 0;
    };
    int pinned_rows() const { return pinned_ == 0 ? 0 : shelves_[pinned_ - 1].y + shelves_[pinned_ - 1].h; }

    int x_ = 0, y_ = 0, w_ = 0, h_ = 0;
    std::vector<Shelf> shelves_;
    size_t pinned_ = 0;
};

// ---- The atlas ----------------------------------------------------------------

// One ImFont: a size (regular or italic) drawn from a chain of faces.
struct SizedFont {
    float px = 0;
    bool italic = false;
    // The first face of the chain is sized as ImGui sizes fonts (its full
    // height is px); the others take the same em, so that every script's
    // letters come out at the size the first face's letters have.
    const Face* primary = nullptr;
    FT_F26Dot6 em = 0;
    ImFont* font = nullptr;
    ImFontConfig cfg;
    int kept_glyphs = 0;          // glyphs of the build, kept when room is made
    int fallback_glyph = -1;      // index of the U+FFFD glyph drawn for characters without one
    std::vector<ImWchar> added;   // characters added since the build or the last drop
};

struct FontState {
    ImFontAtlas* atlas = nullptr;
    float scale = 1.0f;  // the display scale the sizes are rasterised at
    FreeTypeLibrary freetype;
    std::vector<std::unique_ptr<Face>> regular;  // fallback order
    std::unique_ptr<Face> italic_face;           // an installed italic face, if any
    std::vector<std::unique_ptr<SizedFont>> fonts;
    SizedFont* by_size[std::size(kFontSizes)] = {};
    SizedFont* italic = nullptr;
    ImFont* stand_in = nullptr;  // ImGui's own font when no file is usable
    int base_room_rows = 0;  // room_rows asked for at scale 1
    int room_rows = 0;   // rows kept free for glyphs added while running
    int kept_rows = 320;  // rows the glyphs kept from the start take (known after a build)
    ShelfPacker packer;
    // Code points no installed face covers (drawn as U+FFFD).
    std::vector<bool> uncovered = std::vector<bool>(kMaxCodePoint + 1, false);
    bool lacked_room = false;
    bool dropped_last_frame = false;
    int dirty_first = INT_MAX;
    int dirty_end = 0;
    bool resized = false;
    bool built = false;
};

std::unique_ptr<FontState> g_fonts;

// Pixels of the atlas written: rows [first, end).
void mark_dirty(FontState& st, int first, int end) {
    st.dirty_first = std::min(st.dirty_first, first);
    st.dirty_end = std::max(st.dirty_end, end);
}

bool is_mark(char32_t c) {
    const int8_t type = u_charType(static_cast<UChar32>(c));
    return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK;
}

// Points the lookup tables of `sf` at glyph `g` for character `c`.
void index_glyph(SizedFont& sf, char32_t c, int g) {
    ImFont* f = sf.font;
    const int old = f->IndexLookup.Size;
    if (static_cast<int>(c) >= old) {
        f->GrowIndex(static_cast<int>(c) + 1);
        for (int i = old; i < f->IndexAdvanceX.Size; ++i) f->IndexAdvanceX[i] = f->FallbackAdvanceX;
    }
    f->IndexLookup[static_cast<int>(c)] = static_cast<ImWchar>(g);
    f->IndexAdvanceX[static_cast<int>(c)] = f->Glyphs[g].AdvanceX;
    const int page = static_cast<int>(c) / 4096;
    f->Used4kPagesMap[page >> 3] |= static_cast<ImU8>(1 << (page & 7));
    f->DirtyLookupTables = false;
}

// The faces `sf` draws from, in order, and whether each is slanted by FreeType.
template <typename F>
void for_each_face(FontState& st, const SizedFont& sf, F&& f) {
    const bool slant = sf.italic && st.italic_face == nullptr;
    if (sf.italic && st.italic_face != nullptr && f(*st.italic_face, false)) return;
    for (auto& face : st.regular)
        if (f(*face, slant)) return;
}

bool activate(const SizedFont& sf, Face& face) {
    if (&face == sf.primary || sf.em <= 0) return face.activate(std::lround(sf.px * 64.0f), true);
    return face.activate(sf.em, false);
}

// A rendered glyph, placed in the atlas or not yet.
struct Rendered {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0, advance = 0;
    int tx = 0, ty = 0;  // top-left in the atlas (when it has ink)
    bool ink = false;
};

// Renders `c` for `sf` from the first face that has it and copies it into
// the atlas. Nothing when no face has it, or no room is left (lacked_room).
std::optional<Rendered> render(FontState& st, SizedFont& sf, char32_t c) {
    std::optional<Rendered> out;
    bool no_room = false;
    for_each_face(st, sf, [&](Face& face, bool slant) {
        const FT_UInt index = face.glyph_of(st.freetype.handle, c);
        if (index == 0 || !activate(sf, face)) return false;
        if (FT_Load_Glyph(face.face, index, FT_LOAD_NO_BITMAP | FT_LOAD_TARGET_NORMAL) != 0) return false;
        FT_GlyphSlot slot = face.face->glyph;
        if (slant) FT_GlyphSlot_Oblique(slot);
        if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return false;
        const FT_Bitmap& bm = slot->bitmap;
        if (bm.pixel_mode != FT_PIXEL_MODE_GRAY && bm.pixel_mode != FT_PIXEL_MODE_MONO) return false;

        Rendered r;
        const int w = static_cast<int>(bm.width), h = static_cast<int>(bm.rows);
        r.ink = w > 0 && h > 0;
        r.x0 = static_cast<float>(slot->bitmap_left);
        r.y0 = std::round(sf.font->Ascent) - static_cast<float>(slot->bitmap_top);
        r.x1 = r.x0 + static_cast<float>(w);
        r.y1 = r.y0 + static_cast<float>(h);
        r.advance = std::ceil(static_cast<float>(slot->advance.x) / 64.0f);
        // Some symbol fonts give a character no advance of its own (Symbola's
        // musical symbols are made to be set on a staff); drawn alone it
        // would sit on the character before it. Only marks stay on their base.
        if (r.ink && r.advance <= 0.0f && !is_mark(c)) {
            const float shift = std::max(0.0f, -r.x0);
            r.x0 += shift;
            r.x1 += shift;
            r.advance = r.x1 + 1.0f;
        }
        if (r.ink) {
            const auto spot = st.packer.place(w + kPadding, h + kPadding);
            if (!spot) {
                no_room = true;
                return true;
            }
            r.tx = spot->first;
            r.ty = spot->second;
            unsigned char* pixels = st.atlas->TexPixelsAlpha8;
            const int stride = st.atlas->TexWidth;
            for (int y = 0; y < h; ++y) {
                const unsigned char* src = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
                unsigned char* dst = pixels + static_cast<size_t>(r.ty + y) * static_cast<size_t>(stride) + static_cast<size_t>(r.tx);
                if (bm.pixel_mode == FT_PIXEL_MODE_GRAY) std::memcpy(dst, src, static_cast<size_t>(w));
                else
                    for (int x = 0; x < w; ++x) dst[x] = (src[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
            }
            mark_dirty(st, r.ty, r.ty + h);
        }
        out = r;
        return true;
    });
    if (no_room) st.lacked_room = true;
    return no_room ? std::nullopt : out;
}

// Adds the glyph of `c` to `sf`. False when no face has it or no room is left.
bool add_glyph(FontState& st, SizedFont& sf, char32_t c) {
    const std::optional<Rendered> r = render(st, sf, c);
    if (!r) {
        if (!st.lacked_room) st.uncovered[c] = true;
        return false;
    }
    const float w = static_cast<float>(st.atlas->TexWidth), h = static_cast<float>(st.atlas->TexHeight);
    const float gw = r->x1 - r->x0, gh = r->y1 - r->y0;
    const float u0 = static_cast<float>(r->tx) / w, v0 = static_cast<float>(r->ty) / h;
    const float u1 = r->ink ? (static_cast<float>(r->tx) + gw) / w : u0;
    const float v1 = r->ink ? (static_cast<float>(r->ty) + gh) / h : v0;
    sf.font->AddGlyph(&sf.cfg, static_cast<ImWchar>(c), r->x0, r->y0, r->ink ? r->x1 : r->x0, r->ink ? r->y1 : r->y0,
                      u0, v0, u1, v1, r->advance);
    return true;
}

void refresh_fallback(SizedFont& sf) {
    if (sf.fallback_glyph >= 0) sf.font->FallbackGlyph = &sf.font->Glyphs[sf.fallback_glyph];
}

// Adds a glyph while running and indexes it.
bool add_and_index(FontState& st, SizedFont& sf, char32_t c) {
    if (!add_glyph(st, sf, c)) return false;
    index_glyph(sf, c, sf.font->Glyphs.Size - 1);
    refresh_fallback(sf);
    sf.added.push_back(static_cast<ImWchar>(c));
    return true;
}

// Makes the ImFont of one size with the glyphs it keeps: `kept` characters
// (those ImGui's widgets draw themselves), then U+FFFD for characters without
// a glyph, which stays out of the lookup tables so that they stay as short
// as the highest character drawn.
void make_font(FontState& st, SizedFont& sf, std::u32string_view kept) {
    ImFont* f = IM_NEW(ImFont);
    st.atlas->Fonts.push_back(f);
    sf.font = f;
    sf.cfg.SizePixels = sf.px;
    sf.cfg.PixelSnapH = true;
    sf.cfg.DstFont = f;
    std::snprintf(sf.cfg.Name, sizeof sf.cfg.Name, "%s %.1f px", sf.italic ? "italic" : "regular", static_cast<double>(sf.px));
    f->FontSize = sf.px;
    f->ConfigData = &sf.cfg;
    f->ConfigDataCount = 1;
    f->ContainerAtlas = st.atlas;
    // Line metrics and the em from the first face that opens.
    for_each_face(st, sf, [&](Face& face, bool) {
        if (face.open(st.freetype.handle) == nullptr || !face.activate(std::lround(sf.px * 64.0f), true)) return false;
        const FT_Size_Metrics& m = face.face->size->metrics;
        f->Ascent = std::ceil(static_cast<float>(m.ascender) / 64.0f);
        f->Descent = std::ceil(static_cast<float>(m.descender) / 64.0f);
        sf.primary = &face;
        sf.em = FT_MulFix(face.face->units_per_EM, m.y_scale);
        return true;
    });
    for (char32_t c : kept) add_glyph(st, sf, c);
    // ImGui's lookup tables need one glyph at least.
    if (f->Glyphs.empty()) f->AddGlyph(&sf.cfg, ' ', 0, 0, 0, 0, 0, 0, 0, 0, std::round(sf.px * 0.3f));
    f->BuildLookupTable();
    if (add_glyph(st, sf, kReplacement)) {
        sf.fallback_glyph = f->Glyphs.Size - 1;
        f->FallbackChar = static_cast<ImWchar>(kReplacement);
        refresh_fallback(sf);
        f->FallbackAdvanceX = f->FallbackGlyph->AdvanceX;
        for (int i = 0; i < f->IndexLookup.Size; ++i)
            if (f->IndexLookup[i] == static_cast<ImWchar>(-1)) f->IndexAdvanceX[i] = f->FallbackAdvanceX;
        f->DirtyLookupTables = false;
    }
    sf.kept_glyphs = f->Glyphs.Size;
}

// Builds the atlas: ImGui makes the texture's fixed parts (the white pixel
// and the baked anti-aliased lines, beside one glyph of its own font) and
// keeps a rectangle free; the fonts fill it, first with the glyphs they keep,
// leaving `room_rows` rows for the rest.
void build(FontState& st) {
    static const ImWchar kSpaceOnly[] = {0x20, 0x20, 0};
    ImFontAtlas* atlas = st.atlas;
    const ImTextureID texture = atlas->TexID;
    const int rows = std::min(st.kept_rows + st.room_rows, kMaxGlyphRows);
    st.fonts.clear();
    std::fill(std::begin(st.by_size), std::end(st.by_size), nullptr);
    st.italic = nullptr;
    st.stand_in = nullptr;
    atlas->Clear();
    atlas->Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight | ImFontAtlasFlags_NoMouseCursors;
    atlas->TexDesiredWidth = kAtlasWidth;

    const bool have_fonts = !st.regular.empty() && st.freetype.handle != nullptr;
    ImFontConfig cfg;
    if (have_fonts) cfg.GlyphRanges = kSpaceOnly;
    ImFont* builtin = atlas->AddFontDefault(&cfg);
    const int rect = have_fonts ? atlas->AddCustomRectRegular(kAtlasWidth - 2 * kPadding, rows) : -1;
    atlas->Build();
    atlas->TexID = texture;
    st.uncovered.assign(st.uncovered.size(), false);
    st.lacked_room = false;

    if (have_fonts) {
        const ImFontAtlasCustomRect* r = atlas->GetCustomRectByIndex(rect);
        st.packer.init(r->X, r->Y, r->Width, r->Height);
        std::u32string ascii;
        for (char32_t c = 0x20; c < 0x7F; ++c) ascii.push_back(c);
        ascii.push_back(kEllipsis);
        const std::u32string with_symbols = ascii + std::u32string(kSymbols);
        for (size_t i = 0; i < std::size(kFontSizes); ++i) {
            auto sf = std::make_unique<SizedFont>();
            sf->px = kFontSizes[i] * st.scale;
            const std::u32string_view kept = kFontSizes[i] == kSymbolOnlySize ? std::u32string_view(U" ")
                                             : kFontSizes[i] == kDefaultSize  ? std::u32string_view(with_symbols)
                                                                              : std::u32string_view(ascii);
            make_font(st, *sf, kept);
            st.by_size[i] = sf.get();
            st.fonts.push_back(std::move(sf));
        }
        auto it = std::make_unique<SizedFont>();
        it->px = kItalicSize * st.scale;
        it->italic = true;
        make_font(st, *it, ascii);
        st.italic = it.get();
        st.fonts.push_back(std::move(it));
        st.packer.pin();
        // The kept glyphs take what they take (it depends on the installed
        // fonts): when the guess was off, build again with their real size.
        const int used = st.packer.rows_used();
        if (rows < kMaxGlyphRows && (st.lacked_room || rows - used < std::min(st.room_rows, kMaxGlyphRows - used))) {
            st.kept_rows = st.lacked_room ? st.kept_rows * 2 : used;
            return build(st);
        }
    } else {
        st.stand_in = builtin;
    }
    // font_at answers from the built fonts only: the atlas counts as built
    // before ImGui's default font is taken from it. (Set the other way round,
    // the first build left ImGui's default font on its built-in stand-in,
    // which holds a space and nothing else: every label ImGui draws itself,
    // menus above all, came out blank.)
    st.built = true;
    ImGui::GetIO().FontDefault = font_at(kDefaultSize * st.scale);
    st.dirty_first = 0;
    st.dirty_end = atlas->TexHeight;
    st.resized = true;
}

// Glyphs take room by their area: the square of the scale. The first guess
// for the kept glyphs' rows and the free room follow it.
void size_for_scale(FontState& st) {
    const float area = st.scale * st.scale;
    st.kept_rows = std::min(kMaxGlyphRows, static_cast<int>(std::ceil(320.0f * area)));
    st.room_rows = std::clamp(static_cast<int>(std::ceil(static_cast<float>(st.base_room_rows) * area)), 16,
                              kMaxGlyphRows);
}

// Drops the glyphs added since the build and clears their pixels.
void drop_added(FontState& st) {
    for (auto& sf : st.fonts) {
        ImFont* f = sf->font;
        for (ImWchar c : sf->added) {
            f->IndexLookup[static_cast<int>(c)] = static_cast<ImWchar>(-1);
            f->IndexAdvanceX[static_cast<int>(c)] = f->FallbackAdvanceX;
        }
        sf->added.clear();
        f->Glyphs.resize(sf->kept_glyphs);
        refresh_fallback(*sf);
    }
    const int first = st.packer.reset();
    const int end = st.packer.bottom();
    unsigned char* pixels = st.atlas->TexPixelsAlpha8;
    std::memset(pixels + static_cast<size_t>(first) * static_cast<size_t>(st.atlas->TexWidth), 0,
                static_cast<size_t>(end - first) * static_cast<size_t>(st.atlas->TexWidth));
    mark_dirty(st, first, end);
}

SizedFont* sized_font_of(FontState& st, const ImFont* font) {
    for (auto& sf : st.fonts)
        if (sf->font == font) return sf.get();
    return nullptr;
}

// Decodes one UTF-8 character; a malformed sequence reads as U+FFFD, as
// ImGui draws it.
char32_t next_char(const char*& s, const char* end) {
    const auto* p = reinterpret_cast<const uint8_t*>(s);
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(p, i, static_cast<int32_t>(std::min<ptrdiff_t>(end - s, 4)), c);
    s += i;
    return c < 0 ? kReplacement : static_cast<char32_t>(c);
}

}  // namespace

bool setup_fonts(FontOptions options) {
    g_fonts = std::make_unique<FontState>();
    FontState& st = *g_fonts;
    st.atlas = ImGui::GetIO().Fonts;
    FontSources sources = g_found_early.valid() ? g_found_early.get() : find_font_sources();
    for (FontSource& s : sources.regular) st.regular.push_back(std::make_unique<Face>(std::move(s)));
    if (sources.italic) st.italic_face = std::make_unique<Face>(std::move(*sources.italic));
    // A file the system lists may still fail to open: the chain needs one that does.
    const bool usable = std::any_of(st.regular.begin(), st.regular.end(),
                                    [&](const auto& f) { return f->open(st.freetype.handle) != nullptr; });
    if (!usable) st.regular.clear();
    st.scale = ui_scale();
    st.base_room_rows = std::clamp(options.room_rows, 16, kMaxGlyphRows);
    size_for_scale(st);
    build(st);
    return usable;
}

void find_fonts_early() {
    if (!g_found_early.valid()) g_found_early = std::async(std::launch::async, find_font_sources);
}

bool update_fonts() {
    if (!g_fonts || !g_fonts->built) return false;
    FontState& st = *g_fonts;
    if (st.scale != ui_scale()) {
        // The window moved to a display of another density: every size is
        // rasterised anew, and the glyphs on screen come back as drawn.
        st.scale = ui_scale();
        size_for_scale(st);
        build(st);
        st.dropped_last_frame = false;
        return true;
    }
    if (!st.lacked_room) {
        st.dropped_last_frame = false;
        return false;
    }
    // Dropping what earlier frames added makes room for the next; when the
    // frame right after a drop still lacks room, one screen needs more
    // than the atlas holds and it grows.
    if (st.dropped_last_frame && st.kept_rows + st.room_rows < kMaxGlyphRows) {
        st.room_rows *= 2;
        build(st);
    } else {
        drop_added(st);
    }
    st.lacked_room = false;
    st.dropped_last_frame = true;
    return true;
}

bool fonts_lacked_room() { return g_fonts && g_fonts->lacked_room; }

ImFont* font_at(float px) {
    if (!g_fonts || !g_fonts->built) return ImGui::GetFont();
    if (g_fonts->stand_in != nullptr) return g_fonts->stand_in;
    size_t best = 0;
    for (size_t i = 1; i < std::size(g_fonts->by_size); ++i)
        if (std::fabs(g_fonts->by_size[i]->px - px) < std::fabs(g_fonts->by_size[best]->px - px)) best = i;
    return g_fonts->by_size[best]->font;
}

ImFont* italic_font() {
    if (g_fonts && g_fonts->italic != nullptr) return g_fonts->italic->font;
    return font_at(dp(kItalicSize));
}

size_t ensure_glyphs(ImFont* font, std::string_view visual, float max_width) {
    SizedFont* sf = g_fonts ? sized_font_of(*g_fonts, font) : nullptr;
    const char* s = visual.data();
    const char* end = s + visual.size();
    float x = 0.0f;
    while (s < end) {
        const char32_t c = next_char(s, end);
        if (sf != nullptr && c <= kMaxCodePoint) {
            FontState& st = *g_fonts;
            const ImFont* f = sf->font;
            const bool has = static_cast<int>(c) < f->IndexLookup.Size &&
                             f->IndexLookup[static_cast<int>(c)] != static_cast<ImWchar>(-1);
            if (!has && c != kReplacement && !st.uncovered[c] && !st.lacked_room) add_and_index(st, *sf, c);
        }
        if (max_width < FLT_MAX) {
            x += font->GetCharAdvance(static_cast<ImWchar>(c));
            if (x > max_width) break;
        }
    }
    return static_cast<size_t>(s - visual.data());
}

void note_text(std::string_view text) {
    if (!g_fonts || !g_fonts->built || text.empty()) return;
    ensure_glyphs(font_at(kDefaultSize * g_fonts->scale), display_text(text));
}

AtlasChange take_atlas_change() {
    if (!g_fonts) return {};
    FontState& st = *g_fonts;
    AtlasChange c;
    if (st.dirty_first < st.dirty_end) {
        c.first = st.dirty_first;
        c.end = st.dirty_end;
    }
    c.resized = st.resized;
    st.dirty_first = INT_MAX;
    st.dirty_end = 0;
    st.resized = false;
    return c;
}

void shutdown_fonts() { g_fonts.reset(); }

}  // namespace tolvaren

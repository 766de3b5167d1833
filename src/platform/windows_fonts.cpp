// Installed fonts on Windows. The system's font list is the registry's Fonts
// key (every installed font's name and file, for the machine and for the
// user); Windows' UI family, Segoe UI, comes first, then its symbol and emoji
// faces and the system's faces for East Asian and other scripts, then every
// other installed regular face, so that any character some font covers can
// be drawn. Under Wine the same key lists the fonts Wine offers (the host's,
// as Z:\ paths). Which characters a face covers is read from its character
// map with FreeType, only when a character is first looked up there.
#include "platform/fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

namespace tolvaren::platform {

namespace {

// The faces that come first, in this order, when installed: the UI family
// (Latin, Greek, Cyrillic, Arabic, Hebrew), its symbol and emoji faces, then
// the system's faces for the other scripts the screens draw, older systems'
// faces for the same scripts after the current ones.
constexpr std::array<std::wstring_view, 24> kPreferred = {
    L"Segoe UI", L"Segoe UI Symbol", L"Segoe UI Emoji", L"Segoe UI Historic",
    // Chinese (simplified, traditional), Japanese, Korean
    L"Microsoft YaHei", L"Microsoft JhengHei", L"Yu Gothic", L"Malgun Gothic",
    // Thai, Devanagari and the other Indic scripts
    L"Leelawadee UI", L"Leelawadee", L"Nirmala UI", L"Mangal",
    // Arabic and Hebrew beyond Segoe UI; African scripts; Thai again
    L"Tahoma", L"Arial", L"Microsoft Sans Serif", L"Ebrima", L"Gadugi",
    // Older East Asian faces
    L"SimSun", L"MingLiU", L"MS Gothic", L"Meiryo", L"Gulim", L"Segoe UI Variable", L"Arial Unicode MS",
};

// The OS/2 weight classes a regular face may have: from Semilight's 350 to
// Medium's 500 (Regular is 400).
constexpr unsigned kLightestRegular = 350;
constexpr unsigned kHeaviestRegular = 500;

// Words that name a style other than the regular one.
constexpr std::array<std::wstring_view, 20> kStyleWords = {
    L"Bold",   L"Italic", L"Oblique",   L"Light",     L"Semilight", L"SemiLight", L"Semibold",
    L"SemiBold", L"Black", L"Condensed", L"ExtraLight", L"Thin",     L"Medium",    L"Heavy",
    L"Narrow", L"Demibold", L"ExtraBold", L"UltraLight", L"Semicondensed", L"Compressed",
};

// One entry of the registry's font list: a family name and where its face is.
struct Entry {
    std::wstring family;
    std::filesystem::path file;
    int index = 0;
};

bool ends_with(std::wstring_view s, std::wstring_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

bool is_regular(std::wstring_view family) {
    size_t start = 0;
    while (start <= family.size()) {
        size_t space = family.find(L' ', start);
        if (space == std::wstring_view::npos) space = family.size();
        const std::wstring_view word = family.substr(start, space - start);
        if (std::find(kStyleWords.begin(), kStyleWords.end(), word) != kStyleWords.end()) return false;
        start = space + 1;
    }
    return true;
}

std::filesystem::path fonts_folder() {
    PWSTR raw = nullptr;
    std::filesystem::path folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Fonts, 0, nullptr, &raw)) && raw != nullptr) folder = raw;
    CoTaskMemFree(raw);
    return folder;
}

// The outline fonts listed under one registry key. A value's name is the
// font's name with its kind, "Segoe UI (TrueType)"; a collection names its
// faces in order, "Microsoft YaHei & Microsoft YaHei UI (TrueType)". Its data
// is the file, relative to the fonts folder unless it is a full path.
void read_key(HKEY root, const std::filesystem::path& folder, std::vector<Entry>& out) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return;
    for (DWORD i = 0;; ++i) {
        wchar_t name[512];
        wchar_t data[1024];
        DWORD name_len = static_cast<DWORD>(std::size(name));
        DWORD data_size = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        const LSTATUS rc = RegEnumValueW(key, i, name, &name_len, nullptr, &type, reinterpret_cast<BYTE*>(data),
                                         &data_size);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
        data[data_size / sizeof(wchar_t)] = L'\0';
        std::wstring_view label(name, name_len);
        // Vertical-writing variants ("@Font") are the same glyphs turned.
        if (label.empty() || label.front() == L'@') continue;
        if (ends_with(label, L" (TrueType)")) {
            label.remove_suffix(11);
        } else if (ends_with(label, L" (OpenType)")) {
            label.remove_suffix(11);
        } else {
            continue;  // bitmap and vector fonts
        }
        std::filesystem::path file(data);
        std::wstring ext = file.extension().native();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](wchar_t c) { return static_cast<wchar_t>(towlower(c)); });
        if (ext != L".ttf" && ext != L".ttc" && ext != L".otf") continue;
        if (file.is_relative()) file = folder / file;
        int index = 0;
        size_t start = 0;
        for (;;) {
            const size_t amp = label.find(L" & ", start);
            std::wstring family(label.substr(start, amp == std::wstring_view::npos ? amp : amp - start));
            if (ends_with(family, L" Regular")) family.resize(family.size() - 8);
            out.push_back(Entry{std::move(family), file, index++});
            if (amp == std::wstring_view::npos) break;
            start = amp + 3;
        }
    }
    RegCloseKey(key);
}

// FreeType reads the font file through stdio, so that any path works (its
// own file access takes ANSI file names).
unsigned long read_stream(FT_Stream stream, unsigned long offset, unsigned char* buffer, unsigned long count) {
    auto* f = static_cast<std::FILE*>(stream->descriptor.pointer);
    const bool moved = _fseeki64(f, static_cast<int64_t>(offset), SEEK_SET) == 0;
    if (count == 0) return moved ? 0 : 1;  // a seek: 0 means success
    if (!moved) return 0;
    return static_cast<unsigned long>(std::fread(buffer, 1, count, f));
}

void close_stream(FT_Stream stream) {
    if (auto* f = static_cast<std::FILE*>(stream->descriptor.pointer)) std::fclose(f);
    stream->descriptor.pointer = nullptr;
}

// Opens face `index` of a font file with FreeType and runs `use` on it;
// false when the file cannot be read or is no font FreeType knows.
template <typename Use>
bool with_face(const std::filesystem::path& file, int index, Use&& use) {
    std::FILE* f = _wfopen(file.c_str(), L"rb");
    if (f == nullptr) return false;
    FT_StreamRec stream{};
    stream.descriptor.pointer = f;
    stream.read = read_stream;
    stream.close = close_stream;
    if (_fseeki64(f, 0, SEEK_END) == 0) stream.size = static_cast<unsigned long>(_ftelli64(f));
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) {
        std::fclose(f);
        return false;
    }
    FT_Open_Args args{};
    args.flags = FT_OPEN_STREAM;
    args.stream = &stream;
    FT_Face face = nullptr;
    // FreeType closes the stream itself, also when opening fails.
    const bool opened = FT_Open_Face(library, &args, index, &face) == 0;
    if (opened) {
        use(face);
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    return opened;
}

enum class Slant { Upright, Italic };

// Whether a face has the slant asked for and a normal weight, by what it
// says of itself: FreeType's style flags (from the font's own style bits)
// and the OS/2 table's weight class. A family name can hide a bold italic
// face (a set of URW faces listed under plain family names did).
bool normal_weight_with(FT_Face face, Slant slant) {
    const bool italic = (face->style_flags & FT_STYLE_FLAG_ITALIC) != 0;
    if ((face->style_flags & FT_STYLE_FLAG_BOLD) != 0 || italic != (slant == Slant::Italic)) return false;
    if (const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
        os2 != nullptr && os2->version != 0xFFFF)
        return os2->usWeightClass >= kLightestRegular && os2->usWeightClass <= kHeaviestRegular;
    return true;
}

// The characters a face maps to a glyph, as sorted inclusive ranges; empty
// when the file cannot be read, has no Unicode character map, or is not of
// normal weight with the slant asked for: the regular chain draws with
// regular faces only (not bold, italic or light ones).
std::vector<std::pair<char32_t, char32_t>> read_coverage(const std::filesystem::path& file, int index, Slant slant) {
    std::vector<std::pair<char32_t, char32_t>> ranges;
    with_face(file, index, [&](FT_Face face) {
        if ((face->face_flags & FT_FACE_FLAG_SCALABLE) == 0 || !normal_weight_with(face, slant) ||
            FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0)
            return;
        FT_UInt glyph = 0;
        for (FT_ULong c = FT_Get_First_Char(face, &glyph); glyph != 0; c = FT_Get_Next_Char(face, c, &glyph)) {
            const auto cp = static_cast<char32_t>(c);
            if (!ranges.empty() && ranges.back().second + 1 == cp) {
                ranges.back().second = cp;
            } else {
                ranges.emplace_back(cp, cp);
            }
        }
    });
    return ranges;
}

// Whether a listed face opens and is a regular one.
bool opens_as_regular(const Entry& e) { return is_regular_face(e.file, e.index); }

// A face whose coverage is read on the first question.
FontFace lazy_face(const Entry& e, Slant slant = Slant::Upright) {
    struct Coverage {
        std::filesystem::path file;
        int index = 0;
        Slant slant = Slant::Upright;
        bool read = false;
        std::vector<std::pair<char32_t, char32_t>> ranges;
    };
    auto coverage = std::make_shared<Coverage>(Coverage{e.file, e.index, slant, false, {}});
    FontFace face;
    face.file = e.file;
    face.index = e.index;
    face.covers = [coverage](char32_t c) {
        if (!coverage->read) {
            coverage->ranges = read_coverage(coverage->file, coverage->index, coverage->slant);
            coverage->read = true;
        }
        const auto& r = coverage->ranges;
        auto it = std::upper_bound(r.begin(), r.end(), c,
                                   [](char32_t v, const std::pair<char32_t, char32_t>& range) { return v < range.first; });
        return it != r.begin() && c <= std::prev(it)->second;
    };
    return face;
}

std::vector<Entry> installed() {
    const std::filesystem::path folder = fonts_folder();
    std::vector<Entry> entries;
    read_key(HKEY_LOCAL_MACHINE, folder, entries);
    read_key(HKEY_CURRENT_USER, folder, entries);
    std::error_code ec;
    std::erase_if(entries, [&](const Entry& e) { return !std::filesystem::is_regular_file(e.file, ec); });
    return entries;
}

// The installed regular faces in fallback order.
std::vector<Entry> ordered_regular_faces() {
    std::vector<Entry> all = installed();
    std::vector<Entry> ordered;
    auto take = [&](auto&& wanted) {
        for (Entry& e : all) {
            if (e.family.empty() || !wanted(e)) continue;
            const bool seen = std::any_of(ordered.begin(), ordered.end(),
                                          [&](const Entry& o) { return o.file == e.file && o.index == e.index; });
            if (!seen) ordered.push_back(e);
            e.family.clear();  // taken
        }
    };
    for (std::wstring_view family : kPreferred) take([&](const Entry& e) { return e.family == family; });
    take([](const Entry& e) { return is_regular(e.family); });
    return ordered;
}

}  // namespace

std::vector<FontFace> font_faces() {
    std::vector<Entry> ordered = ordered_regular_faces();
    // The first face sets the line metrics and draws most text: it must be
    // a regular one by its own word, so the faces before the first that is
    // are passed over. (The others are checked when first asked about a
    // character, which keeps start-up from opening every installed font.)
    const auto first = std::find_if(ordered.begin(), ordered.end(), opens_as_regular);
    std::vector<FontFace> faces;
    for (auto it = first; it != ordered.end(); ++it) faces.push_back(lazy_face(*it));
    return faces;
}

std::optional<FontFace> italic_font_face() {
    const std::vector<Entry> regular = ordered_regular_faces();
    const auto first = std::find_if(regular.begin(), regular.end(), opens_as_regular);
    if (first == regular.end()) return std::nullopt;
    const std::wstring& family = first->family;
    for (const Entry& e : installed()) {
        if (e.family == family + L" Italic" || e.family == family + L" Oblique") return lazy_face(e, Slant::Italic);
    }
    return std::nullopt;
}

bool is_regular_face(const std::filesystem::path& file, int index, bool italic) {
    bool regular = false;
    with_face(file, index, [&](FT_Face face) {
        regular = (face->face_flags & FT_FACE_FLAG_SCALABLE) != 0 &&
                  normal_weight_with(face, italic ? Slant::Italic : Slant::Upright);
    });
    return regular;
}

}  // namespace tolvaren::platform

// Installed fonts on Linux, found by fontconfig: the faces sorted by how
// well they match "sans-serif", each with fontconfig's own character set.
#include "platform/fonts.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <memory>
#include <string>

namespace tolvaren::platform {

namespace {

struct CharSetDeleter {
    void operator()(FcCharSet* c) const noexcept { FcCharSetDestroy(c); }
};
struct PatternDeleter {
    void operator()(FcPattern* p) const noexcept { FcPatternDestroy(p); }
};
struct FontSetDeleter {
    void operator()(FcFontSet* s) const noexcept { FcFontSetDestroy(s); }
};

// Bitmap fonts and outline formats other than these two are turned away, as is a pattern that
// names no format.
bool is_scalable_outline(FcPattern* p) {
    FcBool scalable = FcFalse;
    FcPatternGetBool(p, FC_SCALABLE, 0, &scalable);
    FcChar8* format = nullptr;
    if (FcPatternGetString(p, FC_FONTFORMAT, 0, &format) != FcResultMatch) return false;
    std::string f(reinterpret_cast<const char*>(format));
    return scalable && (f == "TrueType" || f == "CFF");
}

std::optional<FontFace> face_of(FcPattern* p) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch || !is_scalable_outline(p)) return std::nullopt;
    FontFace f;
    // The string belongs to the pattern, so the face keeps its own copy.
    f.file = reinterpret_cast<const char*>(file);
    FcPatternGetInteger(p, FC_INDEX, 0, &f.index);
    FcCharSet* cs = nullptr;
    if (FcPatternGetCharSet(p, FC_CHARSET, 0, &cs) == FcResultMatch) {
        // FcCharSetCopy takes a reference, which keeps the set alive after the pattern is
        // destroyed; copies of the lambda share that one reference.
        std::shared_ptr<FcCharSet> charset(FcCharSetCopy(cs), CharSetDeleter{});
        f.covers = [charset](char32_t c) { return FcCharSetHasChar(charset.get(), c) != FcFalse; };
    } else {
        f.covers = [](char32_t) { return false; };
    }
    return f;
}

// Both substitutions must come before sorting or matching: the first applies the user's
// configuration, the second fills in what is still unset.
std::unique_ptr<FcPattern, PatternDeleter> pattern(const char* name) {
    std::unique_ptr<FcPattern, PatternDeleter> pat(FcNameParse(reinterpret_cast<const FcChar8*>(name)));
    if (!pat) return pat;
    FcConfigSubstitute(nullptr, pat.get(), FcMatchPattern);
    FcDefaultSubstitute(pat.get());
    return pat;
}

}  // namespace

std::vector<FontFace> font_faces() {
    std::vector<FontFace> faces;
    if (!FcInit()) return faces;
    auto pat = pattern("sans-serif");
    if (!pat) return faces;
    FcResult result;
    // FcFalse turns trimming off, so fonts that add no new characters to those before them stay in
    // the list.
    std::unique_ptr<FcFontSet, FontSetDeleter> set(FcFontSort(nullptr, pat.get(), FcFalse, nullptr, &result));
    if (!set) return faces;
    for (int i = 0; i < set->nfont; ++i) {
        auto f = face_of(set->fonts[i]);
        if (!f) continue;
        // Faces in one collection file share the path and differ by index, so both are compared.
        // The first of two equal faces stays, which keeps the best match in front.
        bool seen = std::any_of(faces.begin(), faces.end(),
                                [&](const FontFace& g) { return g.file == f->file && g.index == f->index; });
        if (!seen) faces.push_back(std::move(*f));
    }
    return faces;
}

std::optional<FontFace> italic_font_face() {
    if (!FcInit()) return std::nullopt;
    auto pat = pattern("sans-serif:slant=100");
    if (!pat) return std::nullopt;
    FcResult result;
    std::unique_ptr<FcPattern, PatternDeleter> match(FcFontMatch(nullptr, pat.get(), &result));
    if (!match) return std::nullopt;
    int slant = 0;
    FcPatternGetInteger(match.get(), FC_SLANT, 0, &slant);
    // Fontconfig returns the closest font it has, which may be upright when no slanted one is
    // installed; that counts as no italic.
    if (slant == FC_SLANT_ROMAN) return std::nullopt;
    return face_of(match.get());
}

// Queries the file itself, so the font need not be installed.
bool is_regular_face(const std::filesystem::path& file, int index, bool italic) {
    int count = 0;
    std::unique_ptr<FcPattern, PatternDeleter> p(FcFreeTypeQuery(
        reinterpret_cast<const FcChar8*>(file.c_str()), static_cast<unsigned>(index), nullptr, &count));
    if (!p) return false;
    int weight = -1, slant = -1;
    // A face without a plain integer weight and slant is not taken as regular.
    if (FcPatternGetInteger(p.get(), FC_WEIGHT, 0, &weight) != FcResultMatch ||
        FcPatternGetInteger(p.get(), FC_SLANT, 0, &slant) != FcResultMatch)
        return false;
    const bool slanted = slant != FC_SLANT_ROMAN;
    // Oblique counts as italic here. An upright face of weight 80 passes when italic is false; a
    // bold one at 200 fails either way.
    return weight >= FC_WEIGHT_SEMILIGHT && weight <= FC_WEIGHT_MEDIUM && slanted == italic;
}

}  // namespace tolvaren::platform

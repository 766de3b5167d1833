#include "util/image.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tolvaren {
namespace {

// A fresh page costs a page fault on its first write, which is slow under
// virtualisation (about 15 us a 4 KiB page on the machine this was measured
// on: 50-70 ms for 16 MiB); asking the kernel to populate a large block in
// one call costs a tenth of that. Best effort: kernels before Linux 5.14
// refuse, and the pages then fault in as they are written.
void prefault(void* p, size_t size) noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    constexpr size_t kWorthIt = size_t{1} << 20;
    if (p == nullptr || size < kWorthIt) return;
    static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)size;
#endif
}

// An empty buffer with room for `size` bytes whose pages are already in
// place; filled by appending, so that no byte is written twice.
std::vector<uint8_t> populated_buffer(size_t size) {
    std::vector<uint8_t> out;
    out.reserve(size);
    prefault(out.data(), size);
    return out;
}

// The decoder's heap on the current thread: every allocation stb_image makes
// goes through the functions below, which count the bytes held and refuse
// the one that would exceed the limit of the decode in progress. stb_image
// checks every allocation and fails cleanly when one is refused.
struct HeapBudget {
    size_t limit = 0;
    size_t held = 0;
    bool refused = false;
};
thread_local HeapBudget* t_budget = nullptr;

// Each block starts with its size, so that frees and reallocations can be
// counted; the header keeps the alignment malloc gives.
constexpr size_t kHeader = alignof(std::max_align_t);

bool admit(size_t more) noexcept {
    HeapBudget* b = t_budget;
    if (b == nullptr) return true;
    if (more > b->limit - b->held) {
        b->refused = true;
        return false;
    }
    return true;
}

void* budget_malloc(size_t size) noexcept {
    if (size > SIZE_MAX - kHeader || !admit(size)) return nullptr;
    auto* base = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (base == nullptr) return nullptr;
    std::memcpy(base, &size, sizeof size);
    if (t_budget != nullptr) t_budget->held += size;
    // The decoder writes every byte of its large blocks (image planes, the
    // inflated rows, the result).
    prefault(base, size + kHeader);
    return base + kHeader;
}

void budget_free(void* p) noexcept {
    if (p == nullptr) return;
    auto* base = static_cast<unsigned char*>(p) - kHeader;
    size_t size = 0;
    std::memcpy(&size, base, sizeof size);
    if (t_budget != nullptr) t_budget->held -= std::min(size, t_budget->held);
    std::free(base);
}

void* budget_realloc(void* p, size_t size) noexcept {
    if (p == nullptr) return budget_malloc(size);
    auto* base = static_cast<unsigned char*>(p) - kHeader;
    size_t old = 0;
    std::memcpy(&old, base, sizeof old);
    // A moving reallocation holds both blocks for a moment: count the new
    // block in full while the old one is still held.
    if (size > SIZE_MAX - kHeader || (size > old && !admit(size))) return nullptr;
    auto* moved = static_cast<unsigned char*>(std::realloc(base, size + kHeader));
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, &size, sizeof size);
    if (t_budget != nullptr) t_budget->held = t_budget->held - std::min(old, t_budget->held) + size;
    return moved + kHeader;
}

// Sets the budget for the decode in the current scope.
class BudgetScope {
public:
    explicit BudgetScope(size_t limit) noexcept : budget_{limit, 0, false}, outer_(t_budget) { t_budget = &budget_; }
    ~BudgetScope() { t_budget = outer_; }
    BudgetScope(const BudgetScope&) = delete;
    BudgetScope& operator=(const BudgetScope&) = delete;
    bool refused() const noexcept { return budget_.refused; }

private:
    HeapBudget budget_;
    HeapBudget* outer_;
};

}  // namespace
}  // namespace tolvaren

#define STBI_MALLOC(size) ::tolvaren::budget_malloc(size)
#define STBI_REALLOC(p, size) ::tolvaren::budget_realloc(p, size)
#define STBI_FREE(p) ::tolvaren::budget_free(p)
// stb_image's default (2^24 px a side) lets a header claim sizes no picture
// has; a JPEG side cannot exceed 65535 anyway.
#define STBI_MAX_DIMENSIONS 65536
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#include <stb/stb_image.h>

namespace tolvaren {
namespace {

struct StbFree {
    void operator()(stbi_uc* p) const noexcept { stbi_image_free(p); }
};
using StbPixels = std::unique_ptr<stbi_uc, StbFree>;

const uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
const uint8_t kJpegSignature[] = {0xFF, 0xD8, 0xFF};

bool starts_with(const uint8_t* data, size_t size, const uint8_t* prefix, size_t n) noexcept {
    return size >= n && std::memcmp(data, prefix, n) == 0;
}

uint32_t read_be32(const uint8_t* p) noexcept {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The size a PNG's header chunk declares; none without one. Read here rather
// than by stb_image, whose header probe reports every failure alike.
std::optional<std::pair<uint64_t, uint64_t>> png_declared_size(const uint8_t* data, size_t size) noexcept {
    // signature, chunk length, "IHDR", width, height
    if (size < 24 || std::memcmp(data + 12, "IHDR", 4) != 0) return std::nullopt;
    return std::pair<uint64_t, uint64_t>{read_be32(data + 16), read_be32(data + 20)};
}

ImageError failure(const BudgetScope& budget) {
    return budget.refused() ? ImageError::OverBudget : ImageError::Corrupt;
}

// Which input pixels each output pixel covers when `in` pixels shrink to
// `out`, and by what share: output pixel o covers [o * in/out, (o+1) * in/out).
struct Coverage {
    std::vector<uint32_t> first;   // first input pixel of each output pixel
    std::vector<uint32_t> offset;  // its first share in `share`; offset[out] = share.size()
    std::vector<float> share;      // fractions of the output pixel, summing to 1
};

Coverage coverage(uint32_t in, uint32_t out) {
    Coverage c;
    c.first.reserve(out);
    c.offset.reserve(size_t{out} + 1);
    const double scale = static_cast<double>(in) / out;
    for (uint32_t o = 0; o < out; ++o) {
        const double x0 = o * scale;
        const double x1 = std::min<double>(in, (o + 1) * scale);
        const auto i0 = static_cast<uint32_t>(x0);
        const auto i1 = std::min(in, static_cast<uint32_t>(std::ceil(x1)));
        c.first.push_back(i0);
        c.offset.push_back(static_cast<uint32_t>(c.share.size()));
        for (uint32_t i = i0; i < i1; ++i) {
            const double covered = std::min<double>(i + 1, x1) - std::max<double>(i, x0);
            c.share.push_back(static_cast<float>(std::max(0.0, covered) / scale));
        }
    }
    c.offset.push_back(static_cast<uint32_t>(c.share.size()));
    return c;
}

// Area-average reduction of an RGBA image to out_w x out_h (each no larger
// than the input): every output pixel is the mean of the input area it
// covers, colours weighted by alpha so that transparent pixels lend no colour.
// One horizontally reduced input row is kept at a time.
std::vector<uint8_t> shrink(const uint8_t* src, uint32_t w, uint32_t h, uint32_t out_w, uint32_t out_h) {
    const Coverage across = coverage(w, out_w);
    const Coverage down = coverage(h, out_h);
    std::vector<float> row(size_t{out_w} * 4);  // one input row reduced across, premultiplied
    std::vector<float> sum(size_t{out_w} * 4);
    std::vector<uint8_t> line(size_t{out_w} * 4);
    std::vector<uint8_t> out = populated_buffer(size_t{out_w} * out_h * 4);
    int64_t row_index = -1;

    auto reduce_row = [&](uint32_t y) {
        const uint8_t* line = src + size_t{y} * w * 4;
        for (uint32_t o = 0; o < out_w; ++o) {
            float r = 0, g = 0, b = 0, a = 0;
            const uint8_t* p = line + size_t{across.first[o]} * 4;
            for (uint32_t k = across.offset[o]; k < across.offset[o + 1]; ++k, p += 4) {
                const float wa = across.share[k] * p[3];
                r += wa * p[0];
                g += wa * p[1];
                b += wa * p[2];
                a += wa;
            }
            float* d = &row[size_t{o} * 4];
            d[0] = r, d[1] = g, d[2] = b, d[3] = a;
        }
    };

    for (uint32_t oy = 0; oy < out_h; ++oy) {
        std::fill(sum.begin(), sum.end(), 0.0f);
        uint32_t y = down.first[oy];
        for (uint32_t k = down.offset[oy]; k < down.offset[oy + 1]; ++k, ++y) {
            // The last input row of one output row is often the first of the next.
            if (row_index != y) {
                reduce_row(y);
                row_index = y;
            }
            const float s = down.share[k];
            for (size_t i = 0; i < sum.size(); ++i) sum[i] += s * row[i];
        }
        uint8_t* d = line.data();
        for (uint32_t o = 0; o < out_w; ++o, d += 4) {
            const float* s = &sum[size_t{o} * 4];
            const float a = s[3];
            auto to_byte = [](float v) { return static_cast<uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); };
            if (a <= 0.0f) {
                d[0] = d[1] = d[2] = d[3] = 0;
                continue;
            }
            d[0] = to_byte(s[0] / a);
            d[1] = to_byte(s[1] / a);
            d[2] = to_byte(s[2] / a);
            d[3] = to_byte(a);
        }
        out.insert(out.end(), line.begin(), line.end());
    }
    return out;
}

// The size that fits `w` x `h` within `max_side` on both sides, aspect kept.
std::pair<uint32_t, uint32_t> fitted(uint32_t w, uint32_t h, uint32_t max_side) {
    const uint32_t longest = std::max(w, h);
    if (longest <= max_side) return {w, h};
    auto side = [&](uint32_t v) {
        const uint64_t scaled = (uint64_t{v} * max_side + longest / 2) / longest;
        return static_cast<uint32_t>(std::clamp<uint64_t>(scaled, 1, max_side));
    };
    return {side(w), side(h)};
}

}  // namespace

std::expected<RgbaImage, ImageError> decode_image(const uint8_t* data, size_t size, const DecodeLimits& limits) {
    const bool png = data != nullptr && starts_with(data, size, kPngSignature, sizeof kPngSignature);
    const bool jpeg = data != nullptr && starts_with(data, size, kJpegSignature, sizeof kJpegSignature);
    if (!png && !jpeg) return std::unexpected(ImageError::NotPngOrJpeg);
    if (size > static_cast<size_t>(INT_MAX)) return std::unexpected(ImageError::TooLarge);
    const int length = static_cast<int>(size);

    // The declared size first: nothing is allocated for an image refused for
    // its size. A JPEG's sides are 16-bit numbers, a PNG's 31-bit ones.
    if (png) {
        const auto declared = png_declared_size(data, size);
        if (!declared) return std::unexpected(ImageError::Corrupt);
        const auto [pw, ph] = *declared;
        if (pw > STBI_MAX_DIMENSIONS || ph > STBI_MAX_DIMENSIONS || pw * ph > limits.max_pixels)
            return std::unexpected(ImageError::TooLarge);
    }
    const BudgetScope budget(limits.max_bytes);
    int w = 0, h = 0, channels = 0;
    if (!stbi_info_from_memory(data, length, &w, &h, &channels)) return std::unexpected(failure(budget));
    if (w <= 0 || h <= 0) return std::unexpected(ImageError::Corrupt);
    if (uint64_t(w) * uint64_t(h) > limits.max_pixels) return std::unexpected(ImageError::TooLarge);

    int dw = 0, dh = 0;
    StbPixels pixels(stbi_load_from_memory(data, length, &dw, &dh, &channels, 4));
    if (!pixels) return std::unexpected(failure(budget));
    if (dw != w || dh != h) return std::unexpected(ImageError::Corrupt);

    const auto [out_w, out_h] = fitted(uint32_t(w), uint32_t(h), std::max<uint32_t>(limits.max_side, 1));
    RgbaImage img{static_cast<int>(out_w), static_cast<int>(out_h), {}};
    if (out_w == uint32_t(w) && out_h == uint32_t(h)) {
        img.pixels = populated_buffer(size_t(w) * size_t(h) * 4);
        img.pixels.assign(pixels.get(), pixels.get() + size_t(w) * size_t(h) * 4);
    } else
        img.pixels = shrink(pixels.get(), uint32_t(w), uint32_t(h), out_w, out_h);
    return img;
}

RgbaImage decode_png_or_jpeg(const uint8_t* data, size_t size) {
    auto img = decode_image(data, size, DecodeLimits{});
    return img ? std::move(*img) : RgbaImage{};
}

}  // namespace tolvaren

#include "cover/image.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <tuple>
#include <utility>

// jpeglib.h needs FILE declared first.
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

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

const uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
const uint8_t kJpegSignature[] = {0xFF, 0xD8, 0xFF};

bool starts_with(const uint8_t* data, size_t size, const uint8_t* prefix, size_t n) noexcept {
    return size >= n && std::memcmp(data, prefix, n) == 0;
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

// One side of a reduction of `in` pixels to `out` (out <= in): input pixel i
// falls in output pixel i * out / in, so output pixel o gathers the inputs
// from first(o) to first(o + 1), one or more of them.
struct Axis {
    uint32_t in = 1;
    uint32_t out = 1;
    uint32_t to_out(uint64_t i) const noexcept { return static_cast<uint32_t>(i * out / in); }
    uint64_t first(uint64_t o) const noexcept { return (o * in + out - 1) / out; }
    uint64_t span(uint64_t o) const noexcept { return first(o + 1) - first(o); }
};

// A pixel of the reduced image from the sums of its box: colours weighted by
// alpha (`premultiplied` = sum of colour * alpha / `scale`), so that a
// transparent pixel lends the average no colour.
void finish_pixel(uint64_t r, uint64_t g, uint64_t b, uint64_t a, uint64_t area, uint64_t scale, uint8_t* d) noexcept {
    if (a == 0) {
        d[0] = d[1] = d[2] = d[3] = 0;
        return;
    }
    auto colour = [&](uint64_t v) { return static_cast<uint8_t>(std::min<uint64_t>(255, (v * scale + a / 2) / a)); };
    d[0] = colour(r);
    d[1] = colour(g);
    d[2] = colour(b);
    d[3] = static_cast<uint8_t>(std::min<uint64_t>(255, (a + area / 2) / area));
}

// The reduced image of a picture that arrives a row at a time, from the top:
// one output row of sums is kept, and each output row is written out once its
// last input row has come. With no reduction rows are copied as they are.
// Never allocates after construction, so it may run where a longjmp can
// leave (between a decoder's calls).
class RowReducer {
public:
    RowReducer(uint32_t in_w, uint32_t in_h, uint32_t out_w, uint32_t out_h, std::vector<uint8_t>& out)
        : across_{in_w, out_w}, down_{in_h, out_h}, out_(out) {
        if (in_w != out_w || in_h != out_h) sums_.assign(size_t{out_w} * 4, 0);
    }

    // Bytes it holds besides the result.
    static size_t working_bytes(uint32_t in_w, uint32_t in_h, uint32_t out_w, uint32_t out_h) noexcept {
        return in_w == out_w && in_h == out_h ? 0 : size_t{out_w} * 4 * sizeof(uint64_t);
    }

    // The next input row, RGBA.
    void add(const uint8_t* row) noexcept {
        if (sums_.empty()) {
            out_.insert(out_.end(), row, row + size_t{across_.in} * 4);
            return;
        }
        uint64_t* s = sums_.data();
        const uint8_t* p = row;
        for (uint32_t o = 0; o < across_.out; ++o, s += 4) {
            const uint64_t n = across_.span(o);
            for (uint64_t k = 0; k < n; ++k, p += 4) {
                const uint32_t a = p[3];
                s[0] += uint32_t{p[0]} * a;
                s[1] += uint32_t{p[1]} * a;
                s[2] += uint32_t{p[2]} * a;
                s[3] += a;
            }
        }
        const uint32_t oy = down_.to_out(y_);
        ++y_;
        if (y_ == down_.first(oy + 1)) emit(down_.span(oy));
    }

private:
    void emit(uint64_t rows) noexcept {
        uint8_t px[4];
        uint64_t* s = sums_.data();
        for (uint32_t o = 0; o < across_.out; ++o, s += 4) {
            finish_pixel(s[0], s[1], s[2], s[3], across_.span(o) * rows, 1, px);
            out_.insert(out_.end(), px, px + 4);
            s[0] = s[1] = s[2] = s[3] = 0;
        }
    }

    Axis across_, down_;
    std::vector<uint64_t> sums_;
    std::vector<uint8_t>& out_;
    uint32_t y_ = 0;
};

// The reduced image of an interlaced PNG, whose passes bring the pixels of
// the whole picture several times over in a scattered order: every pixel is
// added to its output pixel's sums, which are kept for the whole reduced
// image (sum of colour * alpha / 255 and sum of alpha: 16-bit while a box
// holds at most 257 pixels, so that they cannot overflow).
template <class Sum>
class BoxSums {
public:
    BoxSums(uint32_t in_w, uint32_t in_h, uint32_t out_w, uint32_t out_h)
        : across_{in_w, out_w}, down_{in_h, out_h}, sums_(size_t{out_w} * out_h * 4) {}

    static size_t working_bytes(uint32_t out_w, uint32_t out_h) noexcept { return size_t{out_w} * out_h * 4 * sizeof(Sum); }

    void add(uint32_t x, uint32_t y, const uint8_t* p) noexcept {
        Sum* s = &sums_[(size_t{down_.to_out(y)} * across_.out + across_.to_out(x)) * 4];
        const uint32_t a = p[3];
        s[0] = static_cast<Sum>(s[0] + (p[0] * a + 127) / 255);
        s[1] = static_cast<Sum>(s[1] + (p[1] * a + 127) / 255);
        s[2] = static_cast<Sum>(s[2] + (p[2] * a + 127) / 255);
        s[3] = static_cast<Sum>(s[3] + a);
    }

    void finish(std::vector<uint8_t>& out) const noexcept {
        uint8_t px[4];
        const Sum* s = sums_.data();
        for (uint32_t oy = 0; oy < down_.out; ++oy)
            for (uint32_t ox = 0; ox < across_.out; ++ox, s += 4) {
                finish_pixel(s[0], s[1], s[2], s[3], across_.span(ox) * down_.span(oy), 255, px);
                out.insert(out.end(), px, px + 4);
            }
    }

private:
    Axis across_, down_;
    std::vector<Sum> sums_;
};

// ---------------------------------------------------------------------------
// JPEG, by libjpeg(-turbo). Its errors leave by longjmp, so every C++ object
// of a decode lives in JpegDecode, made before the calls that may jump, and
// the functions that call setjmp hold nothing that needs destroying.

// Which of a block's coefficients (natural order, as bits) libjpeg-turbo's
// inverse DCT reads for an output block of `size` pixels a side: the scaled
// transforms of jidctint.c read the top-left size x size ones, the reduced
// ones of jidctred.c (sizes 1, 2 and 4) a few more.
uint64_t coefficients_read(int size) noexcept {
    auto grid = [](std::initializer_list<int> lines) {
        uint64_t bits = 0;
        for (int r : lines)
            for (int c : lines) bits |= uint64_t{1} << (r * 8 + c);
        return bits;
    };
    switch (size) {
        case 1: return 1;
        case 2: return grid({0, 1, 3, 5, 7});
        case 4: return grid({0, 1, 2, 3, 5, 6, 7});
        case 3: return grid({0, 1, 2});
        case 5: return grid({0, 1, 2, 3, 4});
        case 6: return grid({0, 1, 2, 3, 4, 5});
        case 7: return grid({0, 1, 2, 3, 4, 5, 6});
        default: return ~uint64_t{0};
    }
}

int popcount64(uint64_t v) noexcept {
    int n = 0;
    for (; v; v &= v - 1) ++n;
    return n;
}

// Bytes a block takes in a CoefficientStore keeping `kept`.
size_t stored_block_bytes(uint64_t kept) noexcept {
    return kept == ~uint64_t{0} ? sizeof(JBLOCK) : sizeof(uint64_t) + sizeof(JCOEF) * size_t(popcount64(kept));
}

// A progressive (or otherwise multi-scan) JPEG is decoded from all its
// coefficients, gathered scan by scan: libjpeg keeps 128 bytes a block, 96
// MiB for a 4096 x 4096 picture without chroma subsampling. Decoded scaled
// down, most of them are never read, so this store, which stands in for
// libjpeg's own (its virtual block arrays), keeps only those the inverse DCT
// reads, and of the others only whether they are zero: a later refinement
// scan's layout depends on that, never on their values. Blocks are unpacked
// into a window of the rows libjpeg works on, and packed again when it moves on.
class CoefficientStore {
public:
    CoefficientStore(JDIMENSION blocks, JDIMENSION rows, JDIMENSION max_access, uint64_t kept)
        : blocks_(blocks), rows_(rows), max_access_(std::max<JDIMENSION>(max_access, 1)),
          block_bytes_(stored_block_bytes(kept)) {
        for (int i = 0; i < DCTSIZE2; ++i) (kept >> i & 1 ? kept_ : dropped_).push_back(static_cast<uint8_t>(i));
    }

    static size_t bytes(JDIMENSION blocks, JDIMENSION rows, JDIMENSION max_access, uint64_t kept) noexcept {
        return size_t{blocks} * rows * stored_block_bytes(kept) + size_t{blocks} * max_access * sizeof(JBLOCK);
    }

    // Makes room for every block, all zero. Throws std::bad_alloc.
    void allocate() {
        store_.assign(size_t{blocks_} * rows_ * block_bytes_, 0);
        window_.assign(size_t{blocks_} * max_access_ * DCTSIZE2, 0);
        for (JDIMENSION r = 0; r < max_access_; ++r)
            window_rows_.push_back(reinterpret_cast<JBLOCKROW>(&window_[size_t{r} * blocks_ * DCTSIZE2]));
    }

    // Rows [start, start + count) as libjpeg's access_virt_barray gives them;
    // null when they are not in the picture.
    JBLOCKARRAY access(JDIMENSION start, JDIMENSION count, bool writable) noexcept {
        if (store_.empty() || count > max_access_ || start > rows_ || count > rows_ - start) return nullptr;
        if (start < first_ || start + count > first_ + count_) {
            if (dirty_) save();
            load(start);
        }
        dirty_ = dirty_ || writable;
        return window_rows_.data() + (start - first_);
    }

private:
    void save() noexcept {
        for (size_t r = 0; r < count_; ++r)
            for (size_t b = 0; b < blocks_; ++b)
                pack(&window_[(r * blocks_ + b) * DCTSIZE2], &store_[((first_ + r) * blocks_ + b) * block_bytes_]);
        dirty_ = false;
    }

    void load(JDIMENSION start) noexcept {
        first_ = start;
        count_ = std::min(max_access_, rows_ - start);
        for (size_t r = 0; r < count_; ++r)
            for (size_t b = 0; b < blocks_; ++b)
                unpack(&store_[((first_ + r) * blocks_ + b) * block_bytes_], &window_[(r * blocks_ + b) * DCTSIZE2]);
    }

    void pack(const JCOEF* block, uint8_t* out) const noexcept {
        if (block_bytes_ == sizeof(JBLOCK)) {
            std::memcpy(out, block, sizeof(JBLOCK));
            return;
        }
        uint64_t nonzero = 0;
        for (uint8_t i : dropped_) nonzero |= uint64_t{block[i] != 0} << i;
        std::memcpy(out, &nonzero, sizeof nonzero);
        out += sizeof nonzero;
        for (uint8_t i : kept_) {
            std::memcpy(out, &block[i], sizeof(JCOEF));
            out += sizeof(JCOEF);
        }
    }

    // A dropped coefficient that was not zero comes back as 1: refinement
    // scans only test it against zero and may add to it; the inverse DCT
    // never reads it.
    void unpack(const uint8_t* in, JCOEF* block) const noexcept {
        if (block_bytes_ == sizeof(JBLOCK)) {
            std::memcpy(block, in, sizeof(JBLOCK));
            return;
        }
        uint64_t nonzero = 0;
        std::memcpy(&nonzero, in, sizeof nonzero);
        in += sizeof nonzero;
        for (uint8_t i : dropped_) block[i] = static_cast<JCOEF>(nonzero >> i & 1);
        for (uint8_t i : kept_) {
            std::memcpy(&block[i], in, sizeof(JCOEF));
            in += sizeof(JCOEF);
        }
    }

    JDIMENSION blocks_, rows_, max_access_;
    size_t block_bytes_;
    std::vector<uint8_t> kept_, dropped_;
    std::vector<uint8_t> store_;
    std::vector<JCOEF> window_;
    std::vector<JBLOCKROW> window_rows_;
    JDIMENSION first_ = 0, count_ = 0;
    bool dirty_ = false;
};

struct JpegDecode {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump{};
    bool created = false;
    ImageError failure = ImageError::Corrupt;
    const DecodeLimits* limits = nullptr;
    uint32_t out_w = 0, out_h = 0;
    std::vector<uint8_t> row;
    std::optional<RowReducer> reducer;
    // The coefficients of a multi-scan picture, when libjpeg's own would not
    // fit the budget: one store per component, and libjpeg's own method for
    // the arrays it still makes itself.
    bool own_coefficients = false;
    std::vector<std::unique_ptr<CoefficientStore>> stores;
    void (*libjpeg_realize)(j_common_ptr) = nullptr;

    JpegDecode() = default;
    JpegDecode(const JpegDecode&) = delete;
    JpegDecode& operator=(const JpegDecode&) = delete;
    ~JpegDecode() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }

    [[noreturn]] void fail(ImageError e) {
        failure = e;
        std::longjmp(jump, 1);
    }
};

JpegDecode& jpeg_of(j_common_ptr c) { return *static_cast<JpegDecode*>(c->client_data); }

void on_jpeg_error(j_common_ptr c) {
    switch (c->err->msg_code) {
        case JERR_NO_BACKING_STORE:  // the coefficients would exceed max_memory_to_use
        case JERR_OUT_OF_MEMORY:
            jpeg_of(c).fail(ImageError::OverBudget);
        case JERR_IMAGE_TOO_BIG:  // a side above libjpeg's 65500
            jpeg_of(c).fail(ImageError::TooLarge);
        default:
            jpeg_of(c).fail(ImageError::Corrupt);
    }
}

// Warnings about the entropy-coded data mean a truncated or damaged picture,
// which libjpeg would finish in grey: refused. Others (stray bytes between
// markers, an unusual scan order, an odd ICC marker) are common in pictures
// that show fine.
void on_jpeg_message(j_common_ptr c, int level) {
    if (level >= 0) return;
    switch (c->err->msg_code) {
        case JWRN_JPEG_EOF:
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_ARITH_BAD_CODE:
        case JWRN_MUST_RESYNC:
            jpeg_of(c).fail(ImageError::Corrupt);
        default:
            break;
    }
}

// Called for every row or block row libjpeg takes in or puts out.
void on_jpeg_progress(j_common_ptr c) {
    JpegDecode& d = jpeg_of(c);
    if (d.limits->cancel && d.limits->cancel->load(std::memory_order_relaxed)) d.fail(ImageError::Cancelled);
    if (d.cinfo.input_scan_number > d.limits->max_scans) d.fail(ImageError::TooManyScans);
}

// The component's size of output block at the scale set in `cinfo`.
int scaled_block(const jpeg_component_info& c) {
#if JPEG_LIB_VERSION >= 70
    return c.DCT_h_scaled_size;
#else
    return c.DCT_scaled_size;
#endif
}

// Bytes of the coefficients of a multi-scan picture at the scale set in
// `cinfo`: in libjpeg's own arrays, or in CoefficientStores. Each component
// has its blocks padded to whole sampling units and a window of 5 units'
// rows (libjpeg's own size of it).
size_t coefficient_bytes(const jpeg_decompress_struct& cinfo, bool stores) {
    auto round_up = [](size_t v, size_t m) { return (v + m - 1) / m * m; };
    size_t total = 0;
    for (int i = 0; i < cinfo.num_components; ++i) {
        const jpeg_component_info& c = cinfo.comp_info[i];
        const size_t blocks = round_up(c.width_in_blocks, size_t(c.h_samp_factor));
        const size_t rows = round_up(c.height_in_blocks, size_t(c.v_samp_factor));
        total += stores ? CoefficientStore::bytes(JDIMENSION(blocks), JDIMENSION(rows), JDIMENSION(c.v_samp_factor * 5),
                                                  coefficients_read(scaled_block(c)))
                        : blocks * rows * sizeof(JBLOCK);
    }
    return total;
}

jvirt_barray_ptr on_request_barray(j_common_ptr c, int, boolean, JDIMENSION blocks, JDIMENSION rows,
                                   JDIMENSION max_access) {
    JpegDecode& d = jpeg_of(c);
    // libjpeg asks for one array per component, in order.
    const size_t index = d.stores.size();
    const int size = index < size_t(d.cinfo.num_components) ? scaled_block(d.cinfo.comp_info[index]) : DCTSIZE;
    bool made = true;
    try {
        d.stores.push_back(std::make_unique<CoefficientStore>(blocks, rows, max_access, coefficients_read(size)));
    } catch (const std::bad_alloc&) {
        made = false;
    }
    if (!made) d.fail(ImageError::OverBudget);
    return reinterpret_cast<jvirt_barray_ptr>(d.stores.back().get());
}

void on_realize_arrays(j_common_ptr c) {
    JpegDecode& d = jpeg_of(c);
    d.libjpeg_realize(c);
    bool made = true;
    try {
        for (auto& store : d.stores) store->allocate();
    } catch (const std::bad_alloc&) {
        made = false;
    }
    if (!made) d.fail(ImageError::OverBudget);
}

JBLOCKARRAY on_access_barray(j_common_ptr c, jvirt_barray_ptr array, JDIMENSION start, JDIMENSION count,
                             boolean writable) {
    JBLOCKARRAY rows = reinterpret_cast<CoefficientStore*>(array)->access(start, count, writable != FALSE);
    if (rows == nullptr) jpeg_of(c).fail(ImageError::Corrupt);
    return rows;
}

// Reads the header and chooses the output: the smallest of libjpeg's scales
// (n/8) that is still at least the fitted size, so that the rest of the
// reduction averages at most a few pixels. Returns false with d.failure set.
bool jpeg_start(JpegDecode& d, const uint8_t* data, size_t size) {
    if (setjmp(d.jump)) return false;
    j_decompress_ptr cinfo = &d.cinfo;
    cinfo->err = jpeg_std_error(&d.err);
    d.err.error_exit = on_jpeg_error;
    d.err.emit_message = on_jpeg_message;
    cinfo->client_data = &d;  // kept by jpeg_create_decompress
    jpeg_create_decompress(cinfo);
    d.created = true;
    d.progress.progress_monitor = on_jpeg_progress;
    cinfo->progress = &d.progress;
    jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(cinfo, TRUE);
    const uint32_t w = cinfo->image_width, h = cinfo->image_height;
    if (w == 0 || h == 0) d.fail(ImageError::Corrupt);
    if (uint64_t{w} * h > d.limits->max_pixels) d.fail(ImageError::TooLarge);
    // Adobe's CMYK and YCCK come out as (inverted) CMYK and are turned into
    // RGB row by row; everything else libjpeg gives as RGBA itself.
    const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
    cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    const auto [fw, fh] = fitted(w, h, std::max<uint32_t>(d.limits->max_side, 1));
    cinfo->scale_denom = 8;
    unsigned smallest = 8;
    for (unsigned n = 1; n <= 8; ++n) {
        cinfo->scale_num = n;
        jpeg_calc_output_dimensions(cinfo);
        if (cinfo->output_width >= fw && cinfo->output_height >= fh) {
            smallest = n;
            break;
        }
    }
    d.out_w = fw;
    d.out_h = fh;
    if (!jpeg_has_multiple_scans(cinfo)) return true;

    // All the coefficients are kept until the last scan. When libjpeg's own
    // arrays would not fit what the rows leave of the budget, a
    // CoefficientStore keeps what the scale needs: this scale if it fits,
    // else the cheapest larger one, else the largest smaller one that fits.
    const size_t rows = size_t{w} * 4 + RowReducer::working_bytes(w, h, fw, fh);
    const size_t budget = d.limits->max_bytes > rows ? d.limits->max_bytes - rows : 0;
    if (coefficient_bytes(*cinfo, false) <= budget) return true;
    unsigned best = 0;
    size_t best_bytes = SIZE_MAX;
    for (unsigned n = smallest; n <= 8 && best != smallest; ++n) {
        cinfo->scale_num = n;
        jpeg_calc_output_dimensions(cinfo);
        const size_t bytes = coefficient_bytes(*cinfo, true);
        if (bytes <= budget && bytes < best_bytes) best = n, best_bytes = bytes;
    }
    for (unsigned n = smallest - 1; best == 0 && n >= 1; --n) {
        cinfo->scale_num = n;
        jpeg_calc_output_dimensions(cinfo);
        if (coefficient_bytes(*cinfo, true) <= budget) best = n;
    }
    if (best == 0) d.fail(ImageError::OverBudget);
    cinfo->scale_num = best;
    jpeg_calc_output_dimensions(cinfo);
    if (best < smallest) {
        // Smaller than asked for: shown as libjpeg gives it.
        d.out_w = cinfo->output_width;
        d.out_h = cinfo->output_height;
    }
    d.own_coefficients = true;
    d.libjpeg_realize = cinfo->mem->realize_virt_arrays;
    cinfo->mem->request_virt_barray = on_request_barray;
    cinfo->mem->realize_virt_arrays = on_realize_arrays;
    cinfo->mem->access_virt_barray = on_access_barray;
    // Smoothing would read neighbouring blocks' dropped coefficients.
    cinfo->do_block_smoothing = FALSE;
    return true;
}

// Decodes every row into the reducer. Returns false with d.failure set.
bool jpeg_rows(JpegDecode& d) {
    if (setjmp(d.jump)) return false;
    j_decompress_ptr cinfo = &d.cinfo;
    jpeg_start_decompress(cinfo);  // a progressive picture's scans are all read here
    if (cinfo->output_components != 4) d.fail(ImageError::Corrupt);
    const bool cmyk = cinfo->out_color_space == JCS_CMYK;
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW rows[1] = {d.row.data()};
        if (jpeg_read_scanlines(cinfo, rows, 1) != 1) d.fail(ImageError::Corrupt);
        if (cmyk) {
            for (uint8_t* p = d.row.data(); p != d.row.data() + d.row.size(); p += 4) {
                const uint32_t k = p[3];
                p[0] = static_cast<uint8_t>((p[0] * k + 127) / 255);
                p[1] = static_cast<uint8_t>((p[1] * k + 127) / 255);
                p[2] = static_cast<uint8_t>((p[2] * k + 127) / 255);
                p[3] = 255;
            }
        }
        d.reducer->add(d.row.data());
    }
    // The trailing markers are not needed; jpeg_destroy_decompress ends the decode.
    return true;
}

std::expected<RgbaImage, ImageError> decode_jpeg(const uint8_t* data, size_t size, const DecodeLimits& limits) {
    JpegDecode d;
    d.limits = &limits;
    if (!jpeg_start(d, data, size)) return std::unexpected(d.failure);
    const uint32_t sw = d.cinfo.output_width, sh = d.cinfo.output_height;
    const size_t ours = size_t{sw} * 4 + RowReducer::working_bytes(sw, sh, d.out_w, d.out_h);
    if (ours >= limits.max_bytes) return std::unexpected(ImageError::OverBudget);
    // libjpeg counts what it holds for the whole picture (a progressive
    // picture's coefficients) against this and fails when it would not fit.
    d.cinfo.mem->max_memory_to_use = static_cast<long>(std::min<size_t>(limits.max_bytes - ours, LONG_MAX));
    RgbaImage img{static_cast<int>(d.out_w), static_cast<int>(d.out_h), {}};
    try {
        d.row.resize(size_t{sw} * 4);
        img.pixels = populated_buffer(size_t{d.out_w} * d.out_h * 4);
        d.reducer.emplace(sw, sh, d.out_w, d.out_h, img.pixels);
    } catch (const std::bad_alloc&) {
        return std::unexpected(ImageError::OverBudget);
    }
    if (!jpeg_rows(d)) return std::unexpected(d.failure);
    return img;
}

// ---------------------------------------------------------------------------
// PNG, by libpng, with the same care about its longjmp. Its allocations are
// counted against the budget: rows wider than the budget allows fail cleanly.

struct PngDecode {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::jmp_buf jump{};
    ImageError failure = ImageError::Corrupt;
    const DecodeLimits* limits = nullptr;
    const uint8_t* data = nullptr;
    size_t size = 0, pos = 0;
    size_t held = 0;         // bytes libpng holds now
    size_t allowed = 0;      // what it may hold
    bool refused = false;    // an allocation was refused
    uint32_t w = 0, h = 0, out_w = 0, out_h = 0;
    bool interlaced = false;
    std::vector<uint8_t> row;

    PngDecode() = default;
    PngDecode(const PngDecode&) = delete;
    PngDecode& operator=(const PngDecode&) = delete;
    ~PngDecode() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
    [[noreturn]] void fail(ImageError e) {
        failure = e;
        std::longjmp(jump, 1);
    }
};

// Each block starts with its size, so that frees can be counted; the header
// keeps the alignment malloc gives.
constexpr size_t kHeader = alignof(std::max_align_t);

png_voidp png_budget_malloc(png_structp png, png_alloc_size_t size) {
    auto* d = static_cast<PngDecode*>(png_get_mem_ptr(png));
    if (size > d->allowed - std::min(d->held, d->allowed) || size > SIZE_MAX - kHeader) {
        d->refused = true;
        return nullptr;
    }
    auto* base = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (base == nullptr) return nullptr;
    std::memcpy(base, &size, sizeof size);
    d->held += size;
    return base + kHeader;
}

void png_budget_free(png_structp png, png_voidp p) {
    if (p == nullptr) return;
    auto* d = static_cast<PngDecode*>(png_get_mem_ptr(png));
    auto* base = static_cast<unsigned char*>(p) - kHeader;
    size_t size = 0;
    std::memcpy(&size, base, sizeof size);
    d->held -= std::min(size, d->held);
    std::free(base);
}

void on_png_error(png_structp png, png_const_charp) {
    auto* d = static_cast<PngDecode*>(png_get_error_ptr(png));
    d->fail(d->refused ? ImageError::OverBudget : ImageError::Corrupt);
}

void on_png_warning(png_structp, png_const_charp) {}

void on_png_read(png_structp png, png_bytep out, png_size_t n) {
    auto* d = static_cast<PngDecode*>(png_get_io_ptr(png));
    if (n > d->size - d->pos) png_error(png, "truncated");
    std::memcpy(out, d->data + d->pos, n);
    d->pos += n;
}

// Reads the header and sets the conversions to 8-bit RGBA. Returns false
// with d.failure set.
bool png_start(PngDecode& d) {
    if (setjmp(d.jump)) return false;
    d.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &d, on_png_error, on_png_warning, &d, png_budget_malloc,
                                     png_budget_free);
    if (d.png == nullptr) d.fail(ImageError::OverBudget);
    d.info = png_create_info_struct(d.png);
    if (d.info == nullptr) d.fail(ImageError::OverBudget);
    png_set_read_fn(d.png, &d, on_png_read);
    // The format allows 2^31 - 1 a side; the product is checked below.
    png_set_user_limits(d.png, 0x7fffffff, 0x7fffffff);
    png_read_info(d.png, d.info);
    png_uint_32 w = 0, h = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(d.png, d.info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
    if (w == 0 || h == 0) d.fail(ImageError::Corrupt);
    if (uint64_t{w} * h > d.limits->max_pixels) d.fail(ImageError::TooLarge);
    d.w = w;
    d.h = h;
    d.interlaced = interlace != PNG_INTERLACE_NONE;
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(d.png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(d.png);
    if (png_get_valid(d.png, d.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(d.png);
    if (depth == 16) png_set_strip_16(d.png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(d.png);
    if (!(colour & PNG_COLOR_MASK_ALPHA) && !png_get_valid(d.png, d.info, PNG_INFO_tRNS))
        png_set_filler(d.png, 0xFF, PNG_FILLER_AFTER);
    // No png_set_interlace_handling: an interlaced picture's passes come as
    // the small pictures they are, and are placed here.
    png_read_update_info(d.png, d.info);
    if (png_get_rowbytes(d.png, d.info) != size_t{w} * 4) d.fail(ImageError::Corrupt);
    return true;
}

// Reads every row, of every pass, into `sink(x_start, x_step, y, row, n)`.
// Returns false with d.failure set.
template <class Sink>
bool png_rows(PngDecode& d, Sink& sink) {
    if (setjmp(d.jump)) return false;
    const std::atomic<bool>* cancel = d.limits->cancel;
    const int passes = d.interlaced ? PNG_INTERLACE_ADAM7_PASSES : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const uint32_t cols = d.interlaced ? PNG_PASS_COLS(d.w, pass) : d.w;
        const uint32_t rows = d.interlaced ? PNG_PASS_ROWS(d.h, pass) : d.h;
        if (cols == 0 || rows == 0) continue;  // libpng skips empty passes too
        for (uint32_t r = 0; r < rows; ++r) {
            if (cancel && cancel->load(std::memory_order_relaxed)) d.fail(ImageError::Cancelled);
            png_read_row(d.png, d.row.data(), nullptr);
            if (d.interlaced)
                sink(PNG_COL_FROM_PASS_COL(0, pass), uint32_t{1} << PNG_PASS_COL_SHIFT(pass),
                     PNG_ROW_FROM_PASS_ROW(r, pass), d.row.data(), cols);
            else
                sink(0, 1, r, d.row.data(), cols);
        }
    }
    // The trailing chunks are not needed; destroying the reader ends the decode.
    return true;
}

template <class Sum>
std::expected<void, ImageError> png_interlaced(PngDecode& d, RgbaImage& img) {
    std::optional<BoxSums<Sum>> sums;
    try {
        sums.emplace(d.w, d.h, d.out_w, d.out_h);
    } catch (const std::bad_alloc&) {
        return std::unexpected(ImageError::OverBudget);
    }
    auto sink = [&](uint32_t x0, uint32_t step, uint32_t y, const uint8_t* p, uint32_t n) noexcept {
        for (uint32_t i = 0; i < n; ++i, p += 4) sums->add(x0 + i * step, y, p);
    };
    if (!png_rows(d, sink)) return std::unexpected(d.failure);
    sums->finish(img.pixels);
    return {};
}

std::expected<RgbaImage, ImageError> decode_png(const uint8_t* data, size_t size, const DecodeLimits& limits) {
    PngDecode d;
    d.limits = &limits;
    d.data = data;
    d.size = size;
    d.allowed = limits.max_bytes;
    if (!png_start(d)) return std::unexpected(d.failure);

    uint32_t ow = 0, oh = 0;
    std::tie(ow, oh) = fitted(d.w, d.h, std::max<uint32_t>(limits.max_side, 1));
    const bool same = ow == d.w && oh == d.h;
    // An interlaced picture keeps sums for every output pixel: 16-bit ones
    // while a box holds at most 257 pixels, else 32-bit ones; a result whose
    // sums would take more than half the budget is made smaller still. One
    // not reduced is written in place.
    auto wide = [&](uint32_t w, uint32_t h) {
        return ((uint64_t{d.w} + w - 1) / w) * ((uint64_t{d.h} + h - 1) / h) > 257;
    };
    auto sums_bytes = [&](uint32_t w, uint32_t h) {
        return !d.interlaced || (w == d.w && h == d.h) ? size_t{0}
               : wide(w, h)                            ? BoxSums<uint32_t>::working_bytes(w, h)
                                                       : BoxSums<uint16_t>::working_bytes(w, h);
    };
    for (uint32_t side = std::max(ow, oh); sums_bytes(ow, oh) > limits.max_bytes / 2 && side > 1;) {
        side = side * 3 / 4;
        std::tie(ow, oh) = fitted(d.w, d.h, side);
    }
    d.out_w = ow;
    d.out_h = oh;
    const size_t ours = size_t{d.w} * 4 + sums_bytes(ow, oh) +
                        (d.interlaced ? 0 : RowReducer::working_bytes(d.w, d.h, ow, oh));
    if (ours > limits.max_bytes - std::min(d.held, limits.max_bytes)) return std::unexpected(ImageError::OverBudget);
    d.allowed = limits.max_bytes - ours;

    RgbaImage img{static_cast<int>(ow), static_cast<int>(oh), {}};
    try {
        d.row.resize(size_t{d.w} * 4);
        img.pixels = populated_buffer(size_t{ow} * oh * 4);
    } catch (const std::bad_alloc&) {
        return std::unexpected(ImageError::OverBudget);
    }

    if (!d.interlaced) {
        RowReducer reducer(d.w, d.h, ow, oh, img.pixels);
        auto sink = [&](uint32_t, uint32_t, uint32_t, const uint8_t* p, uint32_t) noexcept { reducer.add(p); };
        if (!png_rows(d, sink)) return std::unexpected(d.failure);
        return img;
    }
    if (same) {
        img.pixels.resize(size_t{ow} * oh * 4);
        uint8_t* out = img.pixels.data();
        auto sink = [&](uint32_t x0, uint32_t step, uint32_t y, const uint8_t* p, uint32_t n) noexcept {
            uint8_t* d = out + (size_t{y} * ow + x0) * 4;
            for (uint32_t i = 0; i < n; ++i, p += 4, d += size_t{step} * 4) std::memcpy(d, p, 4);
        };
        if (!png_rows(d, sink)) return std::unexpected(d.failure);
        return img;
    }
    auto done = wide(ow, oh) ? png_interlaced<uint32_t>(d, img) : png_interlaced<uint16_t>(d, img);
    if (!done) return std::unexpected(done.error());
    return img;
}

}  // namespace

std::expected<RgbaImage, ImageError> decode_image(const uint8_t* data, size_t size, const DecodeLimits& limits) {
    const bool png = data != nullptr && starts_with(data, size, kPngSignature, sizeof kPngSignature);
    const bool jpeg = data != nullptr && starts_with(data, size, kJpegSignature, sizeof kJpegSignature);
    if (!png && !jpeg) return std::unexpected(ImageError::NotPngOrJpeg);
    if (size > static_cast<size_t>(INT_MAX)) return std::unexpected(ImageError::TooLarge);
    return png ? decode_png(data, size, limits) : decode_jpeg(data, size, limits);
}

RgbaImage decode_png_or_jpeg(const uint8_t* data, size_t size) {
    auto img = decode_image(data, size, DecodeLimits{});
    return img ? std::move(*img) : RgbaImage{};
}

}  // namespace tolvaren

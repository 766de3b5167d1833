// Build-time tool: scales the program's square PNG icon to one of the sizes
// the desktop's icon theme asks for.
//
//   scale_icon INPUT.png OUTPUT.png SIZE
//
// The picture is filtered in linear light with its alpha weighted (so that
// transparent pixels give no dark fringe), as stb_image_resize does for
// sRGB input. Exits 1 with one line on standard error on any failure.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace {

struct StbFree {
    void operator()(unsigned char* p) const noexcept { stbi_image_free(p); }
};

int fail(const std::string& line) {
    std::fprintf(stderr, "scale_icon: %s\n", line.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return fail("usage: scale_icon INPUT.png OUTPUT.png SIZE");
    const int size = std::atoi(argv[3]);
    if (size < 1 || size > 4096) return fail(std::string("bad size ") + argv[3]);
    int w = 0, h = 0, channels = 0;
    std::unique_ptr<unsigned char, StbFree> in(stbi_load(argv[1], &w, &h, &channels, 4));
    if (!in) return fail(std::string(argv[1]) + ": " + stbi_failure_reason());
    if (w != h) return fail(std::string(argv[1]) + " is not square");
    std::vector<unsigned char> out(static_cast<size_t>(size) * static_cast<size_t>(size) * 4);
    if (!stbir_resize_uint8_srgb(in.get(), w, h, 0, out.data(), size, size, 0, 4, 3, 0))
        return fail("cannot scale " + std::string(argv[1]));
    if (!stbi_write_png(argv[2], size, size, 4, out.data(), size * 4))
        return fail(std::string("cannot write ") + argv[2]);
    return 0;
}

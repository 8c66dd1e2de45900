// PNG through libpng and JPEG through TurboJPEG.

#include <png.h>
#include <turbojpeg.h>

#include <csetjmp>
#include <cstring>

#include "frames/frames.hpp"
#include "frames/palette.hpp"

namespace gateway::frames {

namespace {

struct Sink {
    std::string* out;
};

void write_to(png_structp png, png_bytep data, png_size_t n) {
    auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
    sink->out->append(reinterpret_cast<const char*>(data), n);
}

// The output is a string, so there is nothing to flush. A function is still given, since for a
// null one libpng falls back to its own, which takes the io pointer for a FILE.
void flush_nothing(png_structp) {}

// libpng requires that an error handler does not return. The jump lands in run_png, whose frame
// holds the jmp_buf and is still active while libpng runs.
void on_png_error(png_structp png, png_const_charp) {
    std::longjmp(*static_cast<std::jmp_buf*>(png_get_error_ptr(png)), 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// Plain data only between setjmp and longjmp: the caller owns every buffer.
struct PngJob {
    int colour_type;
    // Bits per palette index, or per channel for true colour.
    int bit_depth;
    int level;
    // Null for true colour, and then no palette is written.
    const png_color* palette;
    int palette_size;
    const std::uint8_t* rows;
    // Bytes from the start of one row to the next.
    std::size_t stride;
    std::uint32_t width;
    std::uint32_t height;
    std::string* out;
};

bool run_png(const PngJob& job) {
    std::jmp_buf env;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &env, on_png_error, on_png_warning);
    if (png == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    Sink sink{job.out};
    // Returns 0 the first time and 1 when on_png_error jumps back. png and info were set before
    // this point and are not changed after it, so both are still valid to destroy. The output may
    // then hold part of a PNG, which the callers drop on false.
    if (setjmp(env) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &sink, write_to, flush_nothing);
    png_set_compression_level(png, job.level);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_set_IHDR(png, info, job.width, job.height, job.bit_depth, job.colour_type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    // Must come before png_write_info, which writes the palette out with the header.
    if (job.palette != nullptr) {
        png_set_PLTE(png, info, job.palette, job.palette_size);
    }
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < job.height; ++y) {
        png_write_row(png, const_cast<png_bytep>(job.rows + y * job.stride));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Kept per thread by jpeg, so the handle is reused from call to call and destroyed when the thread
// ends. It is null if TurboJPEG could not make one.
struct Compressor {
    tjhandle handle = tjInitCompress();
    ~Compressor() {
        if (handle != nullptr) {
            tjDestroy(handle);
        }
    }
};

}  // namespace

// Pixels that Indexed::of does not take are reported as PngFailed; there is no switch to true
// colour here, as draw makes.
std::expected<std::string, FrameError> png_palette(std::span<const std::uint8_t> rgb,
                                                   std::uint32_t width, std::uint32_t height) {
    auto indexed = Indexed::of(rgb, width);
    if (!indexed) {
        return std::unexpected(FrameError::PngFailed);
    }
    return png_indexed(*indexed, width, height);
}

std::expected<std::string, FrameError> png_indexed(const Indexed& image, std::uint32_t width,
                                                   std::uint32_t height) {
    const Indexed* indexed = &image;
    // The palette is a flat run of red, green and blue bytes: 12 bytes make 4 entries.
    std::vector<png_color> palette(indexed->palette.size() / 3);
    for (std::size_t i = 0; i < palette.size(); ++i) {
        palette[i] = png_color{indexed->palette[i * 3], indexed->palette[i * 3 + 1],
                               indexed->palette[i * 3 + 2]};
    }
    // Rows are padded to whole bytes: 10 pixels at depth 1 take 17 / 8 = 2 bytes, 5 pixels at
    // depth 4 take 27 / 8 = 3.
    const std::size_t stride = (std::size_t{width} * indexed->depth + 7) / 8;
    std::string out;
    // Indexed images are compressed at level 6, true colour at level 1, which trades size for
    // speed.
    const PngJob job{PNG_COLOR_TYPE_PALETTE,
                     indexed->depth,
                     6,
                     palette.data(),
                     static_cast<int>(palette.size()),
                     indexed->packed.data(),
                     stride,
                     width,
                     height,
                     &out};
    if (!run_png(job)) {
        return std::unexpected(FrameError::PngFailed);
    }
    return out;
}

std::expected<std::string, FrameError> png_true_colour(std::span<const std::uint8_t> rgb,
                                                       std::uint32_t width, std::uint32_t height) {
    std::string out;
    const PngJob job{PNG_COLOR_TYPE_RGB,     8,     1,      nullptr, 0, rgb.data(),
                     std::size_t{width} * 3, width, height, &out};
    if (!run_png(job)) {
        return std::unexpected(FrameError::PngFailed);
    }
    return out;
}

std::expected<std::string, FrameError> jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                            std::uint32_t height) {
    thread_local Compressor compressor;
    if (compressor.handle == nullptr) {
        return std::unexpected(FrameError::JpegFailed);
    }
    // Starting from null lets TurboJPEG allocate the buffer itself, so it has to be released with
    // tjFree on both ways out.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const int w = static_cast<int>(std::min<std::uint32_t>(width, 65535));
    const int h = static_cast<int>(std::min<std::uint32_t>(height, 65535));
    // The pitch comes from the unclamped width, so each row is still found at its place when w was
    // cut to 65535.
    const int rc = tjCompress2(compressor.handle, rgb.data(), w, static_cast<int>(width) * 3, h,
                               TJPF_RGB, &buffer, &size, TJSAMP_420, jpeg_quality, 0);
    if (rc != 0 || buffer == nullptr) {
        tjFree(buffer);
        return std::unexpected(FrameError::JpegFailed);
    }
    std::string out(reinterpret_cast<const char*>(buffer), size);
    tjFree(buffer);
    return out;
}

}  // namespace gateway::frames

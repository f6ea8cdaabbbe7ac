/*
 * Decodes a JPEG image for one rectangle with libjpeg. It keeps a single decompressor and row
 * buffer alive across calls. A custom error manager makes library errors longjmp back into Decode
 * instead of ending the process. Decode checks the image size against the rectangle, then picks an
 * output colour space that matches the pixel format so scanlines land in out directly. For any
 * other format it decodes to RGB rows and converts them with RgbRow.
 */
#include "syncview/decoders/JpegReader.h"
#include "syncview/log/VNCLog.h"

#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>

namespace {
// pub comes first so the library's err pointer can be cast back to the whole ErrorManager in
// OnError.
struct ErrorManager {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

// Takes the place of libjpeg's default error_exit. It logs the message, then jumps back to the
// setjmp in Decode.
[[noreturn]] void OnError(j_common_ptr c)
{
    char msg[JMSG_LENGTH_MAX];
    (*c->err->format_message)(c, msg);
    vnclog.Print(0, "Tight Encoding: Wrong JPEG data received.\n");
    vnclog.Print(2, "JPEG: %s\n", msg);
    longjmp(reinterpret_cast<ErrorManager*>(c->err)->jump, 1);
}

// Warnings and trace messages are dropped.
void OnMessage(j_common_ptr, int) {}
} // namespace

struct JpegReader::Impl {
    jpeg_decompress_struct cinfo;
    ErrorManager err;
    ScratchBuffer rowBuf;
};

JpegReader::JpegReader() : d(std::make_unique<Impl>())
{
    // The error manager is set before jpeg_create_decompress because creation can already report
    // errors.
    d->cinfo.err = jpeg_std_error(&d->err.pub);
    d->err.pub.error_exit = OnError;
    d->err.pub.emit_message = OnMessage;
    jpeg_create_decompress(&d->cinfo);
}

JpegReader::~JpegReader()
{
    jpeg_destroy_decompress(&d->cinfo);
}

bool JpegReader::Decode(const uint8_t* data, size_t len, int w, int h, const PixelWriter& pw, uint8_t* out, size_t outStride)
{
    jpeg_decompress_struct* c = &d->cinfo;
    // Room for 16 rows of RGB triples, the most read per batch below, plus 16 spare bytes.
    uint8_t* rowBuf = d->rowBuf.Get(size_t(w) * 3 * 16 + 16);
    if (len == 0 || w <= 0 || h <= 0)
        return false;

    // setjmp returns nonzero when OnError jumps here; aborting leaves the object ready for the
    // next Decode.
    if (setjmp(d->err.jump)) {
        jpeg_abort_decompress(c);
        return false;
    }
    jpeg_mem_src(c, data, static_cast<unsigned long>(len));
    jpeg_read_header(c, TRUE);
    if (int(c->image_width) != w || int(c->image_height) != h) {
        vnclog.Print(0, "Incorrect data received from the server.\n");
        jpeg_abort_decompress(c);
        return false;
    }
    // Formats the library can write directly; others go through RGB rows.
    const int bpp = pw.bpp();
    bool direct = false;
    // The format is recognised by where pure red, green and blue land. Red at 0xFF0000 in a
    // little-endian 32-bit pixel puts bytes B, G, R, X in memory, which is JCS_EXT_BGRX.
    PixelWriter probe = pw;
    uint32_t red = probe.FromRgb(255, 0, 0), green = probe.FromRgb(0, 255, 0), blue = probe.FromRgb(0, 0, 255);
    if (bpp == 4 && probe.Rgb888() && red == 0xFF0000u && green == 0xFF00u && blue == 0xFFu) {
        c->out_color_space = JCS_EXT_BGRX;
        direct = true;
    } else if (bpp == 4 && probe.Rgb888() && red == 0xFFu && green == 0xFF00u && blue == 0xFF0000u) {
        c->out_color_space = JCS_EXT_RGBX;
        direct = true;
    } else if (bpp == 2 && red == 0xF800u && green == 0x07E0u && blue == 0x001Fu) {
        c->out_color_space = JCS_RGB565;
        c->dither_mode = JDITHER_NONE;
        direct = true;
    } else {
        c->out_color_space = JCS_RGB;
    }
    c->dct_method = JDCT_ISLOW;
    jpeg_start_decompress(c);
    while (c->output_scanline < c->output_height) {
        JSAMPROW rows[16];
        JDIMENSION first = c->output_scanline;
        int n = int(c->output_height - first);
        if (n > 16)
            n = 16;
        for (int i = 0; i < n; ++i)
            rows[i] = direct ? out + size_t(first + JDIMENSION(i)) * outStride : rowBuf + size_t(i) * size_t(w) * 3;
        JDIMENSION got = jpeg_read_scanlines(c, rows, JDIMENSION(n));
        // A call that returns no scanlines makes no progress, so decoding stops here rather than
        // looping.
        if (got == 0) {
            jpeg_abort_decompress(c);
            return false;
        }
        if (!direct) {
            for (JDIMENSION i = 0; i < got; ++i)
                pw.RgbRow(out + size_t(first + i) * outStride, rowBuf + size_t(i) * size_t(w) * 3, w);
        }
    }
    jpeg_finish_decompress(c);
    return true;
}

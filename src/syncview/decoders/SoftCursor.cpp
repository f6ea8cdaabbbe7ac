/*
 * Keeps a software cursor painted into the framebuffer. Before painting, Draw copies the
 * framebuffer bytes under the clipped cursor area into a buffer, and Restore writes them back.
 * Every public entry takes the bitmap lock and takes the cursor off before changing it, then
 * paints it again. BeginRect and EndRect nest through a counter: while it is above zero Draw does
 * nothing, so the cursor reappears only when the last EndRect brings the counter to zero.
 */
#include "syncview/decoders/SoftCursor.h"

#include <QMutexLocker>
#include <algorithm>

void SoftCursor::SetShape(int hx, int hy, int w, int h, const uint32_t* rgb, const uint8_t* m)
{
    QMutexLocker lock(&fb.bitmapLock);
    Restore();
    hotX = hx; hotY = hy; shapeW = w; shapeH = h;
    colours.assign(rgb, rgb + size_t(w) * size_t(h));
    // The mask has one bit per pixel with each row padded to whole bytes, so a 10-pixel-wide shape
    // takes 2 mask bytes per row.
    mask.assign(m, m + size_t((w + 7) / 8) * size_t(h));
    Draw();
}

void SoftCursor::MoveTo(int x, int y)
{
    QMutexLocker lock(&fb.bitmapLock);
    Restore();
    posX = x;
    posY = y;
    Draw();
}

void SoftCursor::BeginRect(int x, int y, int w, int h)
{
    QMutexLocker lock(&fb.bitmapLock);
    ++hidden;
    // The counter rises even when there is no overlap, so the cursor is not redrawn until the
    // matching EndRect. The 64-bit sums keep x + w from overflowing.
    if (drawn && int64_t(x) < dx + dw && int64_t(x) + w > dx && int64_t(y) < dy + dh && int64_t(y) + h > dy)
        Restore();
}

void SoftCursor::EndRect()
{
    QMutexLocker lock(&fb.bitmapLock);
    if (hidden > 0)
        --hidden;
    if (hidden == 0 && !drawn)
        Draw();
}

void SoftCursor::Draw()
{
    if (hidden > 0 || shapeW <= 0 || !fb.valid())
        return;
    const int left = posX - hotX, top = posY - hotY;
    const int x0 = std::max(0, left), y0 = std::max(0, top);
    const int x1 = int(std::min<int64_t>(fb.width(), int64_t(left) + shapeW));
    const int y1 = int(std::min<int64_t>(fb.height(), int64_t(top) + shapeH));
    if (x1 <= x0 || y1 <= y0)
        return;
    PixelWriter pw(fb);
    const int bpp = pw.bpp();
    dx = x0; dy = y0; dw = x1 - x0; dh = y1 - y0;
    savedW = fb.width(); savedH = fb.height(); savedBpp = bpp;
    const size_t row = size_t(dw) * size_t(bpp);
    under.resize(row * size_t(dh));
    const int maskRow = (shapeW + 7) / 8;
    for (int y = y0; y < y1; ++y) {
        uint8_t* dst = fb.pixelAddress(x0, y);
        memcpy(under.data() + size_t(y - y0) * row, dst, row);
        const int sy = y - top;
        for (int x = x0; x < x1; ++x, dst += bpp) {
            const int sx = x - left;
            // Mask bits run most significant first: sx 9 reads bit 0x40 of the row's second byte.
            if (mask[size_t(sy) * size_t(maskRow) + size_t(sx >> 3)] & (0x80 >> (sx & 7))) {
                uint32_t c = colours[size_t(sy) * size_t(shapeW) + size_t(sx)];
                pw.Store(dst, pw.FromRgb((c >> 16) & 255, (c >> 8) & 255, c & 255));
            }
        }
    }
    drawn = true;
    damage.Damaged(dx, dy, dw, dh);
}

void SoftCursor::Restore()
{
    if (!drawn)
        return;
    drawn = false;
    // A framebuffer of another size or format has nothing of ours in it.
    if (fb.width() != savedW || fb.height() != savedH || fb.bytesPerPixel() != savedBpp || !fb.Contains(dx, dy, dw, dh))
        return;
    PixelWriter::PutRect(fb, dx, dy, dw, dh, under.data(), size_t(dw) * size_t(savedBpp));
    damage.Damaged(dx, dy, dw, dh);
}

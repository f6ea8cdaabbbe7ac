/*
 * Turns a server cursor shape into an ARGB image with a clamped hot spot and hands both to the
 * window's callback.
 */
#include "syncview/session/CursorRelay.h"

#include <algorithm>

QImage CursorRelay::ToImage(int w, int h, const uint32_t* rgb, const uint8_t* mask)
{
    if (w <= 0 || h <= 0)
        return QImage();
    QImage img(w, h, QImage::Format_ARGB32);
    if (img.isNull())
        return img;
    // Mask rows are padded to whole bytes, with the most significant bit first. Example: for w =
    // 10 a row has 2 bytes, and x = 9 is bit 0x40 of byte 1.
    const int maskRow = (w + 7) / 8;
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const bool on = mask[size_t(y) * size_t(maskRow) + size_t(x >> 3)] & (0x80 >> (x & 7));
            // Alpha is forced to fully opaque and the top byte of rgb is ignored.
            line[x] = on ? (0xFF000000u | (rgb[size_t(y) * size_t(w) + size_t(x)] & 0xFFFFFFu)) : 0u;
        }
    }
    return img;
}

void CursorRelay::SetShape(int hotX, int hotY, int w, int h, const uint32_t* rgb, const uint8_t* mask)
{
    QImage img = ToImage(w, h, rgb, mask);
    // Nothing is delivered for an empty shape or when there is no callback.
    if (img.isNull() || !deliver)
        return;
    // A hot spot outside the shape is pulled onto its edge.
    deliver(img, QPoint(std::clamp(hotX, 0, w - 1), std::clamp(hotY, 0, h - 1)));
}

#pragma once
// Where the pixels outside a ZYWRLE tile's work area (W x H of the w x h
// tile) sit, in the order they follow the coefficients in the stream: the
// right strip, the bottom strip, then the corner.

template <typename F>
void ForEachUnalignedPixel(int w, int h, int W, int H, F&& at)
{
    for (int y = 0; y < H; ++y)
        for (int x = W; x < w; ++x)
            at(x, y);
    for (int y = H; y < h; ++y)
        for (int x = 0; x < W; ++x)
            at(x, y);
    for (int y = H; y < h; ++y)
        for (int x = W; x < w; ++x)
            at(x, y);
}

// Raw and CopyRect rectangles, and cursor shapes (read and set aside).

#include "syncview/connection/ClientConnection.h"
#include "syncview/log/VNCLog.h"

#include <vector>

// Inside is worked out once, so a rectangle that cannot be drawn is read without ever taking the
// lock.
void ClientConnection::ReadRawRect(int x, int y, int w, int h)
{
    int bpp = m_myBytesPerPixel;
    int64_t rowBytes = int64_t(w) * bpp;
    if (rowBytes == 0 || h == 0)
        return;
    bool inside = m_fb.Contains(x, y, w, h) && m_fb.bytesPerPixel() == bpp;
    // Rows are read in batches and copied in under the bitmap lock, so that
    // painting is never held up by the network.
    int rowsPerBatch = int(std::max<int64_t>(1, (256 * 1024) / rowBytes));
    // One batch at a time: at 1920 pixels of 4 bytes a row is 7680 bytes, so 262144 / 7680 gives
    // 34 rows per batch.
    std::vector<uint8_t> buf(size_t(rowBytes) * size_t(std::min(rowsPerBatch, h)));
    for (int row = 0; row < h; row += rowsPerBatch) {
        int n = std::min(rowsPerBatch, h - row);
        m_rectIn->readBlock(buf.data(), int(rowBytes * n));
        if (!inside)
            continue;
        QMutexLocker lock(&m_fb.bitmapLock);
        // The size and format are checked again under the lock, since they may change between
        // batches.
        if (!m_fb.Contains(x, y, w, h) || m_fb.bytesPerPixel() != bpp)
            continue;
        for (int j = 0; j < n; ++j)
            m_fb.PutRow(x, y + row + j, w, buf.data() + size_t(j) * size_t(rowBytes));
    }
}

void ClientConnection::ReadCopyRect(int x, int y, int w, int h)
{
    uint8_t src[4];
    ReadIn(src, 4);
    // Each source coordinate is a big-endian 16-bit value.
    int srcX = (src[0] << 8) | src[1];
    int srcY = (src[2] << 8) | src[3];
    QMutexLocker lock(&m_fb.bitmapLock);
    // CopyRect checks both source and destination against the buffer.
    if (!m_fb.CopyRect(srcX, srcY, x, y, w, h))
        vnclog.Print(2, "CopyRect outside the framebuffer ignored\n");
}

void ClientConnection::ReadCursorShape(uint32_t enc, int, int, int w, int h)
{
    vnclog.Print(6, "Receiving cursor shape update, cursor %dx%d\n", w, h);
    // The mask holds one bit per pixel with rows padded to whole bytes, so a cursor 20 wide takes
    // 3 bytes per row.
    int64_t maskBytes = int64_t((w + 7) / 8) * h;
    // XCursor carries two 3-byte colours and then two bitmaps of mask size, and nothing at all
    // when empty. The other shape carries w x h pixels in the pixel format plus one mask.
    int64_t total = enc == rfb::rfbEncodingXCursor
        ? (w > 0 && h > 0 ? 6 + 2 * maskBytes : 0)
        : int64_t(w) * h * m_myBytesPerPixel + maskBytes;
    SkipIn(total);
}

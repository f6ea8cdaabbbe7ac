#pragma once
// The server's cursor shape for the window: the window shows it as its own
// pointer cursor, so exactly one cursor follows the local mouse without a
// round trip. Nothing of it is drawn into the framebuffer.

#include "syncview/decoders/Encodings.h"

#include <QImage>
#include <QPoint>

#include <functional>

class CursorRelay : public CursorSink {
public:
    using Deliver = std::function<void(const QImage& shape, const QPoint& hotSpot)>;
    explicit CursorRelay(Deliver deliver) : deliver(std::move(deliver)) {}

    void SetShape(int hotX, int hotY, int w, int h, const uint32_t* rgb, const uint8_t* mask) override;
    // The local pointer is what the user moves; a position the server
    // reports does not take it away.
    void MoveTo(int, int) override {}

    // Shape as an image: colours from rgb (0xRRGGBB), opaque where the mask
    // bit is set, transparent elsewhere. Null for an empty size.
    static QImage ToImage(int w, int h, const uint32_t* rgb, const uint8_t* mask);

private:
    Deliver deliver;
};

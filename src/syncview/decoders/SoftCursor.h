#pragma once
// The server's cursor drawn into the framebuffer at the pointer position.
// The session puts the background back before a rectangle that meets the
// cursor is decoded (BeginRect) and draws the cursor again after (EndRect).

#include "syncview/decoders/Decoder.h"
#include "syncview/decoders/Encodings.h"

#include <cstdint>
#include <vector>

class SoftCursor : public CursorSink {
public:
    SoftCursor(Framebuffer& fb, DamageSink& damage) : fb(fb), damage(damage) {}

    void SetShape(int hotX, int hotY, int w, int h, const uint32_t* rgb, const uint8_t* mask) override;
    void MoveTo(int x, int y) override;

    // Around one rectangle (for rectangles whose header is not their area,
    // such as queued ones, pass the whole framebuffer).
    void BeginRect(int x, int y, int w, int h);
    void EndRect();
    // The framebuffer was recreated: what was saved under the cursor no
    // longer belongs to it.
    void Forget() { drawn = false; }

    bool HasShape() const { return shapeW > 0; }
    bool Drawn() const { return drawn; }

private:
    // Both run with the bitmap lock held.
    void Draw();
    void Restore();

    Framebuffer& fb;
    DamageSink& damage;
    int hotX = 0, hotY = 0, shapeW = 0, shapeH = 0;
    std::vector<uint32_t> colours;
    std::vector<uint8_t> mask;
    int posX = 0, posY = 0;
    int hidden = 0;
    bool drawn = false;
    int dx = 0, dy = 0, dw = 0, dh = 0;   // the drawn area, clipped
    int savedW = 0, savedH = 0, savedBpp = 0;
    std::vector<uint8_t> under;
};

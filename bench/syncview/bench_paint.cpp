// Feeds full-screen updates into the framebuffer (as a decoder would, under
// the bitmap lock) and paints the view, unscaled and scaled.
//
//   bench_syncview_paint [--frames N] [--width W] [--height H]
//
// Prints frames per second (feed + paint) and the GUI thread's milliseconds
// per frame for the paint alone, per scale. Run with QT_QPA_PLATFORM=offscreen
// or on an X display (xcb).

#include "syncview/window/ClientConnection.h"
#include "syncview/window/FrameWindow.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollArea>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    int frames = 120, w = 1920, h = 1080;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--frames"))
            frames = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--width"))
            w = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--height"))
            h = atoi(argv[i + 1]);
    }
    VNCOptions o{VNCOptions::NoFile{}};
    o.m_host_options = QStringLiteral("127.0.0.1");
    o.m_port = 5900;
    o.m_ShowToolbar = false;
    ClientConnection cc(nullptr, o);
    rfb::PixelFormat pf;
    pf.bitsPerPixel = 32;
    pf.depth = 24;
    pf.bigEndian = false;
    pf.trueColour = true;
    pf.redMax = pf.greenMax = pf.blueMax = 255;
    pf.redShift = 16;
    pf.greenShift = 8;
    pf.blueShift = 0;
    // The bench stands in for the decoders: it writes the framebuffer that
    // the window only reads.
    Framebuffer& fb = const_cast<Framebuffer&>(cc.session->Frame());
    {
        QMutexLocker lock(&fb.bitmapLock);
        fb.Create(w, h, pf);
    }
    FrameWindow frame(&cc);
    frame.show();
    std::vector<uint8_t> row(size_t(w) * 4);

    printf("platform %s, %d x %d, %d frames\n", qPrintable(QGuiApplication::platformName()), w, h, frames);
    for (int percent : {100, 75}) {
        frame.SetScalePercent(percent);
        frame.resize(frame.View()->size());
        app.processEvents();
        ViewWindow* view = frame.View();
        // Paint the whole view each frame, as a full-screen update does.
        QRect full(QPoint(0, 0), view->size());
        QElapsedTimer total, paint;
        qint64 paintNs = 0;
        total.start();
        for (int f = 0; f < frames; ++f) {
            {
                QMutexLocker lock(&fb.bitmapLock);
                for (int y = 0; y < h; ++y) {
                    memset(row.data(), (f * 7 + y) & 0xFF, row.size());
                    fb.PutRow(0, y, w, row.data());
                }
            }
            frame.InvalidateRegion(QRegion(0, 0, w, h));
            paint.start();
            view->repaint(full);
            paintNs += paint.nsecsElapsed();
        }
        double secs = double(total.nsecsElapsed()) / 1e9;
        printf("scale %3d%%: %.1f frames/s (feed + paint), GUI thread %.2f ms per frame painting\n", percent,
               frames / secs, double(paintNs) / 1e6 / frames);
    }
    return 0;
}

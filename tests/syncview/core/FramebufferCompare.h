#pragma once
// Comparing what the viewer shows with a reference picture of the server's screen.

#include "syncview/session/RfbSession.h"

#include <QImage>
#include <QMutexLocker>
#include <algorithm>
#include <cstdlib>
#include <utility>

// Largest and mean difference of any colour channel; sizes must agree.
inline std::pair<int, double> Difference(const QImage& a, const QImage& b)
{
    if (a.size() != b.size() || a.isNull())
        return {999, 999.0};
    int worst = 0;
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        const QRgb* p = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const QRgb* q = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            for (int shift : {16, 8, 0}) {
                const int d = std::abs(int((p[x] >> shift) & 0xFF) - int((q[x] >> shift) & 0xFF));
                worst = std::max(worst, d);
                sum += d;
            }
    }
    return {worst, sum / (3.0 * a.width() * a.height())};
}

inline QImage ViewerImage(const RfbSession& s)
{
    const Framebuffer& fb = s.Frame();
    QMutexLocker lock(&fb.bitmapLock);
    return fb.ToImage(QRect(0, 0, fb.width(), fb.height())).convertToFormat(QImage::Format_RGB32);
}

// The server-side scale changed while connected.

#include "syncview/log/VNCLog.h"
#include "syncview/session/ClientMessages.h"
#include "syncview/session/RfbSession.h"

#include <algorithm>

void RfbSession::PostServerScale(int scale)
{
    if (scale < 1 || scale > kMaxServerScale) {
        vnclog.Print(0, "Server scale %d refused\n", scale);
        return;
    }
    Post([scale](RfbSession& s) {
        s.m_opts.m_nServerScale = scale;
        if (scale == s.m_serverScale && s.m_pendingServerScale == 0)
            return;
        s.m_pendingServerScale = scale;
        s.SendMessage(clientmsg::SetScale(uint8_t(scale)));
        // What is shown now is at the old scale.
        s.SendFramebufferUpdateRequest(false);
    });
}

// Runs between server messages, never while a rectangle is decoded.
void RfbSession::ApplyPendingServerScale()
{
    const int scale = m_pendingServerScale;
    if (scale == 0)
        return;
    m_pendingServerScale = 0;
    const int old = std::max(1, m_serverScale);
    m_serverScale = scale;
    if (scale == old || m_fbWidth == 0 || m_fbHeight == 0)
        return;
    const int w = std::max(1, int(m_fbWidth) * old / scale);
    const int h = std::max(1, int(m_fbHeight) * old / scale);
    vnclog.Print(2, "Server scale %d: framebuffer %d x %d\n", scale, w, h);
    ApplyFramebufferGeometry(w, h);
    m_fullNeeded = true;
}

// Asking the server to show one window or the whole desktop, and to take
// or leave its own input.

#include "syncview/log/VNCLog.h"
#include "syncview/session/ClientMessages.h"
#include "syncview/session/RfbSession.h"

void RfbSession::PostSelectWindow(int x, int y)
{
    // A point of the framebuffer; (1, 1) is the whole desktop.
    if (x < 0 || y < 0 || x > 0xFFFF || y > 0xFFFF) {
        vnclog.Print(0, "Window selection at %d,%d refused\n", x, y);
        return;
    }
    Post([x, y](RfbSession& s) {
        s.SendMessage(clientmsg::SetSingleWindow(uint16_t(x), uint16_t(y)));
    });
}

void RfbSession::PostServerInput(bool disable)
{
    // Shown at once; a later server report has the last word.
    m_remoteInputEnabled = !disable;
    UpdateInfo([disable](SessionInfo& i) { i.remoteInputEnabled = !disable; }, false);
    Post([disable](RfbSession& s) {
        s.SendMessage(clientmsg::SetServerInput(disable));
    });
}

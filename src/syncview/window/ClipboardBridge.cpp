/*
 * Keeps the local clipboard and the session's clipboard in step, in both directions. A local
 * dataChanged runs LocalChanged, then SendNow, which reads text, RTF and HTML and posts them to
 * the session. The session's ServerClipboard signal runs ServerContent, which builds a QMimeData
 * and installs it as the local clipboard. The settingLocal flag is raised only around that
 * install, so LocalChanged can tell the bridge's own write from a user's change. Allowed() gates
 * both directions, so turning transfer off or going view-only stops traffic each way.
 */
#include "syncview/window/ClipboardBridge.h"
#include "syncview/window/ClientConnection.h"
#include "syncview/log/VNCLog.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace {
const QString kRtfMime = QStringLiteral("text/rtf");
const QString kHtmlMime = QStringLiteral("text/html");
}

ClipboardBridge::ClipboardBridge(ClientConnection* cc_, QObject* parent) : QObject(parent), cc(cc_)
{
    if (QClipboard* cb = QGuiApplication::clipboard())
        connect(cb, &QClipboard::dataChanged, this, &ClipboardBridge::LocalChanged);
    // Delivered on the GUI thread, newest content only.
    connect(cc->session.get(), &RfbSession::ServerClipboard, this, &ClipboardBridge::ServerContent);
}

bool ClipboardBridge::Allowed() const
{
    // Either switch blocks both directions: incoming server content is dropped just as outgoing
    // changes are.
    return !cc->Options().m_DisableClipboard && !cc->Options().m_ViewOnly;
}

extclip::Content ClipboardBridge::ReadLocal(bool* ok)
{
    extclip::Content c;
    QClipboard* cb = QGuiApplication::clipboard();
    const QMimeData* md = cb ? cb->mimeData() : nullptr;
    *ok = md != nullptr;
    if (!md)
        return c;
    c.text = md->text();
    // Line ends become LF before sending, e.g. "a\r\nb" becomes "a\nb"; a lone CR is left as it
    // is.
    c.text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (md->hasFormat(kRtfMime))
        c.rtf = md->data(kRtfMime);
    if (md->hasHtml())
        c.html = md->html().toUtf8();
    return c;
}

void ClipboardBridge::LocalChanged()
{
    vnclog.Print(6, "Clipboard changed\n");
    // This is only true while ServerContent is inside setMimeData. Sending that change back would
    // bounce the server's own content straight back to it.
    if (settingLocal) {
        vnclog.Print(6, "We changed it - ignore!\n");
        return;
    }
    SendNow();
}

void ClipboardBridge::SendNow()
{
    if (!Allowed() || !cc->session || !cc->session->IsRunning())
        return;
    bool ok = false;
    extclip::Content c = ReadLocal(&ok);
    if (!ok) {
        vnclog.Print(0, "Failed to load local clipboard!\n");
        return;
    }
    // A clipboard that gives no usable format posts nothing rather than an empty update.
    if (c.formats() == 0)
        return;
    cc->session->PostClipboard(c);
}

void ClipboardBridge::ServerContent(const QString& text, const QByteArray& rtf, const QByteArray& html)
{
    if (!Allowed())
        return;
    QClipboard* cb = QGuiApplication::clipboard();
    if (!cb) {
        vnclog.Print(0, "UpdateLocalClipboard: no clipboard\n");
        return;
    }
    // Empty parts are left out, so a server update with only HTML sets no text. QClipboard takes
    // ownership of the QMimeData passed to setMimeData.
    auto* md = new QMimeData;
    if (!text.isEmpty())
        md->setText(text);
    if (!rtf.isEmpty())
        md->setData(kRtfMime, rtf);
    if (!html.isEmpty())
        md->setHtml(QString::fromUtf8(html));
    // The flag is cleared right after the call, so only a dataChanged raised during the call is
    // ignored.
    settingLocal = true;
    cb->setMimeData(md);
    settingLocal = false;
}

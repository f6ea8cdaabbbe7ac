#pragma once
// Keeps the local clipboard and the server's in step: local changes go to
// the session as commands, the server's content comes back by signal.
// Nothing goes out while the clipboard transfer is off or in view-only mode.

#if defined(SYNCVIEW_PROTOCOL_LAYER)
#error "window code is not part of the protocol, stream or decoder layers"
#endif

#include "syncview/session/Clipboard.h"

#include <QObject>

class ClientConnection;

class ClipboardBridge : public QObject {
    Q_OBJECT
public:
    ClipboardBridge(ClientConnection* cc, QObject* parent);
    // Sends the local clipboard now (menu command).
    void SendNow();
    // The local clipboard's content (text, rich text, HTML).
    static extclip::Content ReadLocal(bool* ok);

private:
    void LocalChanged();
    void ServerContent(const QString& text, const QByteArray& rtf, const QByteArray& html);
    bool Allowed() const;

    ClientConnection* cc;
    // We set the clipboard ourselves: that change is not sent back.
    bool settingLocal = false;
};

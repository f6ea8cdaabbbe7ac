#pragma once
// Text chat of one connection: the window, the lines exchanged with the
// person at the server, and the exclusive state in which keys go to the
// chat rather than to the server.

#include <QDialog>
#include <QObject>
#include <QPointer>

#include "syncview/session/RfbSession.h"

class ClientConnection;
class QPlainTextEdit;
class QTextEdit;

class TextChat : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxText = 16384;
    static constexpr const char* kUnsupported = "The connected VNC Server doesn't support Lumaview Text Chat !";
    static constexpr const char* kWarning =
        "WARNING: By default, this session does not use any encryption whatsoever. Please do not use it to send "
        "sensitive data unless you are sure your connection is secure (by using an encryption plugin, for "
        "instance).\n\n";

    // Lives as long as the connection's frame window; registers the frame's
    // chat command.
    explicit TextChat(ClientConnection* cc);
    ~TextChat() override;

    // The chat command (or the server's request): opens the window, or
    // brings it forward.
    void Open(bool serverAsked = false);
    // An incoming message (GUI thread).
    void Handle(quint32 length, const QByteArray& text);
    // Incoming messages in order; of a run of text only what the bounded
    // history would still show is laid out.
    void HandleBatch(const ChatBatch& messages);
    // Sends the text as one line and shows it in the history.
    void SendLine(const QString& text);

    bool IsOpen() const { return m_open; }
    // The window is up (not closed by the user or the server).
    bool IsShown() const { return m_shown && m_window; }
    void BringForward();
    QDialog* Window() const { return m_window; }
    QString LocalName() const { return m_localName; }
    QString PeerName() const { return m_peerName; }

private:
    // scroll: show the end at once (a batch scrolls once, after its last line).
    void Append(const QString& name, const QColor& nameColour, const QString& text, const QColor& textColour,
                bool scroll = true);
    void ScrollToEnd();
    void CloseWindow(bool tellServer);
    // Shows the window and brings it forward once for a batch of lines.
    void BringForwardSoon();
    bool m_forwardQueued = false;
    // Characters in the history, as its plain text counts them.
    int HistoryLength() const;
    void BuildWindow();

    ClientConnection* cc;
    bool m_open = false;
    bool m_shown = false;   // the window is up and its close not yet sent
    QPointer<QDialog> m_window;
    QTextEdit* m_history = nullptr;
    QPlainTextEdit* m_input = nullptr;
    QString m_localName;
    QString m_peerName;
};

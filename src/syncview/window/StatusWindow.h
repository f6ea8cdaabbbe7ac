#pragma once
// Connection status: server, port, progress text, link figures, and
// "取消" while connecting.

#if defined(SYNCVIEW_PROTOCOL_LAYER)
#error "window code is not part of the protocol, stream or decoder layers"
#endif

#include <QDialog>

class QLabel;
class QPushButton;
class QTimer;
class ClientConnection;

class StatusWindow : public QDialog {
    Q_OBJECT
public:
    explicit StatusWindow(ClientConnection* cc);
    void SetServer(const QString& host, int port);
    void SetStatusText(const QString& text);
    void SetConnecting(bool connecting);
    // The label of the encoding the last update used.
    void SetEncoding(const QString& label);
    QString StatusText() const;

signals:
    void CancelClicked();

private:
    void Refresh();
    ClientConnection* cc;
    QLabel* server;
    QLabel* port;
    QLabel* status;
    QLabel* encoding;
    QLabel* speed;
    QLabel* sent;
    QLabel* received;
    QPushButton* cancel;
    QPushButton* close;
    QTimer* refresh;
};

// "%u bytes", "%u.%2.2lu Kb", ... as the status window shows byte counts.
QString FormatByteCount(uint64_t bytes);

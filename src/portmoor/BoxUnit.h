#pragma once
// Discovery of boxes on the local network: one "<discoverybox/>" datagram to
// the discovery target, every answer with a device ID becomes a row.

#include <QDialog>
#include <QHostAddress>
#include <optional>

class QPushButton;
class QTimer;
class QTreeWidget;
namespace platform { class UdpExchange; }

// The device ID of a discovery answer: the datagram up to its first NUL, the
// text between the first "<boxid>" and the following "</boxid>".
std::optional<QString> ParseBoxReply(const QByteArray& datagram);

class TfrmBox : public QDialog {
    Q_OBJECT
public:
    // Sends the request at once to address:port.
    TfrmBox(const QString& address, quint16 port, QWidget* parent = nullptr);

    QString selectedHost;
    QTreeWidget* list() const { return lvBoxs; }
    // The local port the answers come to (tests).
    quint16 localPort() const;
    // How long the search waits for a first answer before it gives up.
    static int SearchTimeoutMs;

public slots:
    void btnOKClick();
    void BoxReply(const QByteArray& data, const QHostAddress& sender);

private:
    platform::UdpExchange* socket_;
    QTreeWidget* lvBoxs;
    QPushButton* btnOK;
    QPushButton* btnCancel;
    QTimer* tmGiveUp;
};

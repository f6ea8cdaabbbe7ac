#pragma once
// A tiny HTTP server on a free loopback port for replies that the reference
// server never gives: canned bodies and statuses per method, and replies
// held back until the test releases them.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

class ReplyFixture : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray requestLine;   // "POST /vm/vt4.php?method=x HTTP/1.1"
        QByteArray contentType;
        QByteArray body;
        QString method;           // from the query
    };
    struct Canned {
        int status = 200;
        QByteArray body;
        bool hold = false;        // answer only on release()
    };

    ReplyFixture();
    QString host() const;         // "127.0.0.1:PORT"

    void reply(const QString& method, const QByteArray& body, int status = 200);
    void hold(const QString& method, const QByteArray& body);
    // Answers the held request with this index in requests (-1: the oldest held one);
    // false when there is none (or its client has gone).
    bool release(int requestIndex = -1);
    int heldCount() const { return int(held_.size()); }

    QList<Request> requests;
    // Order in which answers were sent, as indexes into requests.
    QList<int> answered;

private:
    void onConnection();
    void onReadyRead(QTcpSocket* s);
    void answer(QTcpSocket* s, int index, const Canned& c);

    QTcpServer server_;
    QHash<QString, Canned> canned_;
    QHash<QTcpSocket*, QByteArray> buffers_;
    struct Held { QPointer<QTcpSocket> socket; int index; Canned canned; };
    QList<Held> held_;
};

/*
 * Turns each loopback connection's bytes into one recorded Request and answers it. Bytes are
 * buffered per socket until the headers and the Content-Length body have arrived. The method is
 * read from the URL query, and the reply canned for it is sent at once or parked in held_ until
 * release(). answer() logs each reply's order in answered and closes the connection, so each
 * request travels on its own connection.
 */
#include "ReplyFixture.h"

#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

ReplyFixture::ReplyFixture()
{
    // Port 0 lets the system choose a free port; host() reads it back.
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, &ReplyFixture::onConnection);
}

QString ReplyFixture::host() const
{
    return QStringLiteral("127.0.0.1:%1").arg(server_.serverPort());
}

void ReplyFixture::reply(const QString& method, const QByteArray& body, int status)
{
    canned_[method] = Canned{status, body, false};
}

void ReplyFixture::hold(const QString& method, const QByteArray& body)
{
    canned_[method] = Canned{200, body, true};
}

void ReplyFixture::onConnection()
{
    while (QTcpSocket* s = server_.nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, this, [this, s] { onReadyRead(s); });
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    }
}

void ReplyFixture::onReadyRead(QTcpSocket* s)
{
    QByteArray& buf = buffers_[s];
    buf += s->readAll();
    // A partial read returns here, and the buffer keeps its bytes for the next readyRead.
    const int headerEnd = buf.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    const QList<QByteArray> headerLines = buf.left(headerEnd).split('\n');
    qsizetype length = 0;
    QByteArray contentType;
    for (const QByteArray& raw : headerLines) {
        const QByteArray line = raw.trimmed();
        const int colon = line.indexOf(':');
        if (colon < 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        if (name == "content-length")
            length = line.mid(colon + 1).trimmed().toLongLong();
        else if (name == "content-type")
            contentType = line.mid(colon + 1).trimmed();
    }
    // For example, headerEnd 100 and length 20 need at least 124 bytes.
    if (buf.size() < headerEnd + 4 + length)
        return;
    Request r;
    r.requestLine = headerLines.value(0).trimmed();
    r.contentType = contentType;
    r.body = buf.mid(headerEnd + 4, length);
    const QList<QByteArray> parts = r.requestLine.split(' ');
    const QUrl url(QString::fromLatin1(parts.value(1)));
    r.method = QUrlQuery(url).queryItemValue(QStringLiteral("method"));
    buffers_.remove(s);
    requests.append(r);
    const int index = int(requests.size()) - 1;
    // A method with nothing canned gets status 200 and an error "0" body.
    const Canned c = canned_.value(r.method, Canned{200, QByteArrayLiteral("{\"error\":\"0\"}"), false});
    if (c.hold)
        held_.append({s, index, c});
    else
        answer(s, index, c);
}

bool ReplyFixture::release(int requestIndex)
{
    for (int i = 0; i < held_.size(); ++i) {
        // Held entries are appended in arrival order, so -1 takes the oldest one.
        if (requestIndex < 0 || held_[i].index == requestIndex) {
            const Held h = held_.takeAt(i);
            // The entry leaves the list even when its client has gone, so it is never retried.
            if (!h.socket || h.socket->state() != QAbstractSocket::ConnectedState)
                return false;
            answer(h.socket, h.index, h.canned);
            return true;
        }
    }
    return false;
}

void ReplyFixture::answer(QTcpSocket* s, int index, const Canned& c)
{
    answered.append(index);
    QByteArray out = "HTTP/1.1 " + QByteArray::number(c.status) + (c.status == 200 ? " OK" : " Error")
        + "\r\nContent-Type: application/json; charset=UTF-8\r\nContent-Length: "
        + QByteArray::number(c.body.size()) + "\r\nConnection: close\r\n\r\n" + c.body;
    s->write(out);
    s->disconnectFromHost();
}

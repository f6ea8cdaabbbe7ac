#pragma once
// Relays loopback connections to the reference server and holds back the
// replies of chosen methods for a while (a slow server for those methods
// only), until the delay has passed or the test releases them.

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

class SlowRelay : public QObject {
public:
    SlowRelay(quint16 target, QSet<QString> slowMethods, int delayMs)
        : target_(target), slow_(std::move(slowMethods)), delayMs_(delayMs)
    {
        clock_.start();
        connect(&listener_, &QTcpServer::newConnection, this, &SlowRelay::accept);
        listener_.listen(QHostAddress::LocalHost, 0);
    }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(listener_.serverPort()); }

    // Requests of method seen so far.
    int requests(const QString& method) const { return requests_.value(method); }
    // Milliseconds since the relay started at which the first reply to
    // method went to the client; -1 before.
    qint64 repliedAt(const QString& method) const { return repliedAt_.value(method, -1); }
    qint64 now() const { return clock_.elapsed(); }
    // method's replies go through at once from here on, held ones too.
    void release(const QString& method)
    {
        slow_.remove(method);
        for (Link* l : std::as_const(links_))
            if (l->method == method)
                flush(l);
    }

private:
    struct Link {
        QPointer<QTcpSocket> in;
        QPointer<QTcpSocket> out;
        QString method;        // of the request last seen on this connection
        QByteArray held;       // its reply as far as it came
        bool timerSet = false;
        bool serverGone = false;
    };

    void accept()
    {
        while (QTcpSocket* in = listener_.nextPendingConnection()) {
            in->setParent(this);
            auto* out = new QTcpSocket(this);
            auto* l = new Link{in, out, {}, {}, false, false};
            links_ << l;
            connect(in, &QTcpSocket::readyRead, this, [this, l] {
                const QByteArray data = l->in->readAll();
                static const QRegularExpression re(QStringLiteral("\\?method=([A-Za-z0-9_]+)"));
                const auto m = re.match(QString::fromLatin1(data));
                if (m.hasMatch()) {
                    l->method = m.captured(1);
                    requests_[l->method] += 1;
                }
                pending_[l] += data;
                if (l->out->state() == QAbstractSocket::ConnectedState)
                    l->out->write(pending_.take(l));
            });
            connect(out, &QTcpSocket::connected, this, [this, l] {
                if (pending_.contains(l))
                    l->out->write(pending_.take(l));
            });
            connect(out, &QTcpSocket::readyRead, this, [this, l] {
                l->held += l->out->readAll();
                if (!slow_.contains(l->method)) {
                    flush(l);
                } else if (!l->timerSet) {
                    l->timerSet = true;
                    QTimer::singleShot(delayMs_, this, [this, l] {
                        if (links_.contains(l))
                            flush(l);
                    });
                }
            });
            connect(in, &QTcpSocket::disconnected, this, [l] {
                if (l->out)
                    l->out->disconnectFromHost();
            });
            // A server that closes after its reply does not cut the hold short.
            connect(out, &QTcpSocket::disconnected, this, [this, l] {
                l->serverGone = true;
                if (!l->timerSet)
                    flush(l);
            });
            out->connectToHost(QHostAddress::LocalHost, target_);
        }
    }

    void flush(Link* l)
    {
        l->timerSet = false;
        if (!l->in || l->in->state() != QAbstractSocket::ConnectedState)
            return;
        if (l->held.isEmpty()) {
            if (l->serverGone)
                l->in->disconnectFromHost();
            return;
        }
        if (!repliedAt_.contains(l->method))
            repliedAt_.insert(l->method, clock_.elapsed());
        l->in->write(l->held);
        l->held.clear();
        if (l->serverGone)
            l->in->disconnectFromHost();
    }

public:
    ~SlowRelay() override { qDeleteAll(links_); }

private:
    QTcpServer listener_;
    quint16 target_;
    QSet<QString> slow_;
    int delayMs_;
    QElapsedTimer clock_;
    QList<Link*> links_;
    QHash<Link*, QByteArray> pending_;
    QHash<QString, int> requests_;
    QHash<QString, qint64> repliedAt_;
};

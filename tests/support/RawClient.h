#pragma once

#include <QByteArray>
#include <QJsonObject>

namespace testsupport {

// A plain TCP client on loopback that sends exactly the bytes it is given:
// for clients that misbehave on purpose and for many clients at once.
class RawClient {
public:
    // From sourceAddress when given (any 127.x.y.z: another client address
    // on loopback).
    explicit RawClient(int port, const char* sourceAddress = nullptr);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Sends all of data unless the peer takes nothing for waitMs; false then.
    bool send(const QByteArray& data, int waitMs = 5000);
    bool readable(int waitMs) const;
    // Everything until the server closes, or until nothing came for waitMs.
    QByteArray readAll(int waitMs);
    // What is there now, without waiting.
    QByteArray readNow();
    QByteArray readSome();
    bool closedByServer() const { return closedByServer_; }
    // The connection ended with a reset rather than an orderly close.
    bool resetByServer() const { return reset_; }

private:
    int fd_ = -1;
    bool closedByServer_ = false;
    bool reset_ = false;
};

// One console call on its own connection ("Connection: close"); the answered
// JSON object, empty when the exchange failed.
QJsonObject rawConsoleCall(int port, const QByteArray& method, const QByteArray& formBody, int waitMs = 10000);

}  // namespace testsupport

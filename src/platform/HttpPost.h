#pragma once
// Synchronous HTTP POST. While it waits, post() runs a nested event loop of
// the calling thread, so timers, clicks and other handlers keep running (and
// may post again with another HttpPost object).

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <atomic>
#include <functional>

class QNetworkAccessManager;
#include <QNetworkReply>
class QNetworkRequest;

namespace platform {

struct HttpResult {
    bool ok = false;       // a complete reply with a success status
    int status = 0;        // HTTP status code, 0 when none arrived
    QByteArray body;       // reply body (also filled for error statuses)
    QString errorText;     // why it failed, empty when ok
};

class HttpPost : public QObject {
    Q_OBJECT
public:
    explicit HttpPost(QObject* parent = nullptr);
    ~HttpPost() override;

    // Posts body to url and returns when the reply is complete, the request
    // failed or abort() was called. Must be called in the object's thread.
    // The object is free again as soon as the reply has finished, even while
    // an earlier post() further down the stack has not yet returned; a post
    // while a request is still in flight fails at once ("HTTP client busy").
    HttpResult post(const QUrl& url, const QByteArray& body, const QByteArray& contentType);

    // A request of this object is on the wire.
    bool inProgress() const { return reply_ != nullptr; }


    // Ends a post in progress as failed. Call from the object's thread.
    void abort();
    // Thread-safe: ends the current post (and any later one) of this object.
    void cancelFromAnyThread();
    bool cancelled() const { return cancelled_.load(); }

    // Largest reply body a post accepts; a longer one (or a longer announced
    // Content-Length) ends the post as failed before more is read.
    void setMaxReplySize(qint64 bytes) { maxReplyBytes_ = bytes; }
    qint64 maxReplySize() const { return maxReplyBytes_; }
    // The default for new objects: ZANTRO_MAX_REPLY_MB megabytes, 64 when unset.
    static qint64 defaultMaxReplySize();
    // The failure text of a reply past the limit.
    static QString replyTooLargeText(qint64 maxBytes);

    // Milliseconds without any transfer after which a post fails; 0: never.
    void setTimeout(int ms) { timeoutMs_ = ms; }
    int timeout() const { return timeoutMs_; }

    // Lets a caller adjust every request (headers, TLS configuration).
    void setRequestHook(std::function<void(QNetworkRequest&)> hook) { hook_ = std::move(hook); }

signals:
    // The request in flight has ended (the object is free again).
    void released();

private:
    QNetworkAccessManager* manager_ = nullptr;
    QPointer<QNetworkReply> reply_;
    std::atomic<bool> cancelled_{false};
    int timeoutMs_ = 0;
    qint64 maxReplyBytes_ = defaultMaxReplySize();
    std::function<void(QNetworkRequest&)> hook_;
};

} // namespace platform

#include "platform/HttpPost.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <memory>

namespace platform {

namespace {
constexpr qint64 kDefaultMaxReplyMB = 64;
constexpr qint64 kReadAhead = 1 << 20;
} // namespace

qint64 HttpPost::defaultMaxReplySize()
{
    bool ok = false;
    const qint64 mb = qEnvironmentVariable("ZANTRO_MAX_REPLY_MB").trimmed().toLongLong(&ok);
    // Up to a terabyte; anything else (unset, not a number, not positive) is the default.
    if (ok && mb > 0 && mb <= (qint64(1) << 20))
        return mb << 20;
    return kDefaultMaxReplyMB << 20;
}

QString HttpPost::replyTooLargeText(qint64 maxBytes)
{
    return QStringLiteral("Reply larger than %1 bytes").arg(maxBytes);
}

HttpPost::HttpPost(QObject* parent) : QObject(parent) {}

HttpPost::~HttpPost()
{
    if (reply_)
        reply_->abort();
}

HttpResult HttpPost::post(const QUrl& url, const QByteArray& body, const QByteArray& contentType)
{
    auto result = std::make_shared<HttpResult>();
    if (cancelled_.load()) {
        result->errorText = QStringLiteral("Operation canceled");
        return *result;
    }
    if (reply_) {
        result->errorText = QStringLiteral("HTTP client busy");
        return *result;
    }
    if (!manager_)
        manager_ = new QNetworkAccessManager(this);

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (timeoutMs_ > 0)
        request.setTransferTimeout(timeoutMs_);
    if (hook_)
        hook_(request);

    QNetworkReply* reply = manager_->post(request, body);
    reply_ = reply;
    // The network layer reads only this far ahead of us; the rest of a long
    // reply waits in the socket until it is wanted. The network thread's side
    // of the request does not exist yet, and a size set now does not reach
    // it: it is set again once the request has started (queued behind the
    // start) and when the headers are in, else a fast server fills memory
    // faster than this thread can count and refuse.
    reply->setReadBufferSize(kReadAhead);
    QMetaObject::invokeMethod(reply, [reply] { reply->setReadBufferSize(kReadAhead); }, Qt::QueuedConnection);
    QEventLoop loop;
    const QPointer<QEventLoop> loopRef(&loop);
    auto done = std::make_shared<bool>(false);
    auto tooLarge = std::make_shared<bool>(false);
    const qint64 maxBytes = maxReplyBytes_;
    // A reply past the limit is dropped at once and nothing more is read.
    auto refuse = [reply, result, tooLarge] {
        if (*tooLarge)
            return;
        *tooLarge = true;
        result->body = QByteArray();
        reply->abort();
    };
    // Appends what has arrived, or refuses it when it would pass the limit.
    auto readSome = [reply, result, tooLarge, maxBytes, refuse] {
        if (*tooLarge || !reply->isOpen())
            return;
        if (reply->bytesAvailable() > maxBytes - result->body.size())
            refuse();
        else
            result->body += reply->readAll();
    };
    // The reply is taken over in whichever event loop delivers "finished", so
    // the object is free for the next request before this frame unwinds.
    auto take = [this, reply, result, done, tooLarge, maxBytes, loopRef, readSome] {
        if (*done)
            return;
        readSome();
        *done = true;
        result->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (*tooLarge) {
            result->errorText = replyTooLargeText(maxBytes);
        } else if (reply->error() == QNetworkReply::NoError && result->status >= 200 && result->status < 300) {
            result->ok = true;
        } else if (reply->error() != QNetworkReply::NoError) {
            result->errorText = reply->errorString();
        } else if (result->status != 0) {
            result->errorText = QStringLiteral("HTTP/1.1 %1 %2").arg(result->status)
                .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
        } else {
            result->errorText = QStringLiteral("Operation canceled");
        }
        if (reply_ == reply)
            reply_ = nullptr;
        reply->deleteLater();
        if (loopRef)
            loopRef->quit();
        emit released();
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, [reply, maxBytes, refuse] {
        reply->setReadBufferSize(kReadAhead);
        // An announced length past the limit is refused before any of it is read.
        bool known = false;
        const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if (known && length > maxBytes)
            refuse();
    });
    connect(reply, &QNetworkReply::readyRead, this, readSome);
    connect(reply, &QNetworkReply::finished, this, take);
    if (reply->isFinished())
        take();
    if (!*done)
        loop.exec();
    if (!*done) {
        // The loop was ended from outside (the application quits, which ends
        // every event loop of the thread) before the reply came. The request
        // ends with this frame, so that nothing comes back to it later.
        reply->abort();
        take();
    }
    return *result;
}

void HttpPost::abort()
{
    if (reply_)
        reply_->abort();
}

void HttpPost::cancelFromAnyThread()
{
    cancelled_.store(true);
    QMetaObject::invokeMethod(this, [this] { abort(); }, Qt::QueuedConnection);
}

} // namespace platform

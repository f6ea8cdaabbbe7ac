#include "platform/HttpPost.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <memory>

namespace platform {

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
    QEventLoop loop;
    auto done = std::make_shared<bool>(false);
    // The reply is taken over in whichever event loop delivers "finished", so
    // the object is free for the next request before this frame unwinds.
    auto take = [this, reply, result, done, &loop] {
        if (*done)
            return;
        result->status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->isOpen())
            result->body = reply->readAll();
        if (reply->error() == QNetworkReply::NoError && result->status >= 200 && result->status < 300) {
            result->ok = true;
        } else if (reply->error() != QNetworkReply::NoError) {
            result->errorText = reply->errorString();
        } else {
            result->errorText = QStringLiteral("HTTP/1.1 %1 %2").arg(result->status)
                .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
        }
        *done = true;
        if (reply_ == reply)
            reply_ = nullptr;
        reply->deleteLater();
        loop.quit();
        emit released();
    };
    connect(reply, &QNetworkReply::finished, this, take);
    if (reply->isFinished())
        take();
    if (!*done)
        loop.exec();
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

#pragma once
// Small helpers the provisioning dialogs share.

#include "common/VoltariServices.h"
#include "cumulodesk/ComputerList.h"

#include <QPointer>
#include <QWidget>

// Puts a caption on a window for the duration of a request and the old one
// back afterwards, unless the window has gone meanwhile.
class CaptionDuring {
public:
    CaptionDuring(QWidget* w, const QString& caption) : w_(w), old_(w->windowTitle()) { w->setWindowTitle(caption); }
    ~CaptionDuring()
    {
        if (w_)
            w_->setWindowTitle(old_);
    }
    CaptionDuring(const CaptionDuring&) = delete;
    CaptionDuring& operator=(const CaptionDuring&) = delete;

private:
    QPointer<QWidget> w_;
    QString old_;
};

// A reply came back and its "error" is "0".
inline bool ReplyOk(const TVoltariServices::Reply& r)
{
    return r && JsonText(r->value(QStringLiteral("error"))) == QLatin1String("0");
}

// The reply's "errordesc" (empty without a reply).
inline QString ReplyErrorDesc(const TVoltariServices::Reply& r)
{
    return r ? r->value(QStringLiteral("errordesc")).toString() : QString();
}

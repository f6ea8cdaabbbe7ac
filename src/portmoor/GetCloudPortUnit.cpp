/*
 * Talks to two HTTPS endpoints: the cloud directory at "/wol.php" (querybox) and the cloud port
 * service (getport). Both go through PostTo, which records the running request in
 * TCloudServices::inFlight so that Abort can end it. QueryBox is a plain blocking call that
 * returns a TBoxLocation. GetCloudPort and GetPorts run their request as the Work of a
 * TfrmWaiting: it runs from a timer after the modal window shows, and the window then closes with
 * done(1). Failures are reported in message boxes; an aborted directory query reports nothing.
 */
#include "portmoor/GetCloudPortUnit.h"

#include "platform/HttpPost.h"
#include "platform/Prompter.h"
#include "portmoor/PortSettings.h"
#include "portmoor/TunnelUnit.h"

#include <QLabel>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// A shown peer text is cut to a readable length.
QString Shorten(const QString& text)
{
    // Only replies longer than 300 characters are cut; a 500-character reply shows its first 300
    // characters followed by "...".
    return text.size() > 300 ? text.left(300) + QStringLiteral("...") : text;
}

platform::HttpResult PostTo(const TCloudServices& cloud, const QString& url, const QByteArray& body,
                            const QByteArray& contentType)
{
    platform::HttpPost http;
    // Each request gets up to 30000 ms.
    http.setTimeout(30000);
    if (cloud.trust) {
        const TTlsTrust* trust = cloud.trust;
        http.setRequestHook([trust](QNetworkRequest& r) { trust->Apply(r); });
    }
    // The scope guard puts back the earlier in-flight request on every return path. If one PostTo
    // runs while another is still waiting, the outer request becomes the one Abort ends again once
    // the inner one returns.
    platform::HttpPost* const outer = cloud.inFlight;
    cloud.inFlight = &http;
    const auto restore = qScopeGuard([&cloud, outer] { cloud.inFlight = outer; });
    return http.post(QUrl(url), body, contentType);
}

QByteArray Field(const char* name, const QString& value)
{
    // Only the value is percent-encoded, so Field("boxid", "a b") gives "boxid=a%20b".
    return QByteArray(name) + '=' + QUrl::toPercentEncoding(value);
}

} // namespace

TfrmWaiting::TfrmWaiting(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    setModal(true);
    auto* lbl = new QLabel(QStringLiteral("正在处理，请稍候 ..."), this);
    lbl->setObjectName(QStringLiteral("lblWaiting"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(24, 16, 24, 16);
    v->addWidget(lbl);
}

void TfrmWaiting::showEvent(QShowEvent* e)
{
    QDialog::showEvent(e);
    if (started_)
        return;
    started_ = true;
    // The 1 ms one-shot lets the show complete before Work runs. The window closes with 1 whether
    // or not Work was set.
    QTimer::singleShot(1, this, [this] {
        if (Work)
            Work();
        done(1);
    });
}

QStringList SplitDirectoryReply(const QString& reply)
{
    // "a:b::1:" splits into a, b, "", 1, "". The trailing empty field is then dropped, leaving
    // four fields with the empty one kept. An empty reply ends up as an empty list.
    QStringList fields = reply.split(QLatin1Char(':'), Qt::KeepEmptyParts);
    if (!fields.isEmpty() && fields.last().isEmpty())
        fields.removeLast();
    return fields;
}

void TCloudServices::Abort() const
{
    // The counter rises even when nothing is in flight. QueryBox compares it before and after its
    // request to see whether any Abort happened meanwhile.
    ++aborts;
    if (inFlight)
        inFlight->abort();
}

TBoxLocation QueryBox(const TCloudServices& cloud, const QString& boxId, QWidget* owner)
{
    TBoxLocation loc;
    const quint64 abortsBefore = cloud.aborts;
    const platform::HttpResult r =
        PostTo(cloud, QStringLiteral("https://") + cloud.directoryHost + QStringLiteral("/wol.php"),
               Field("method", QStringLiteral("querybox")) + '&' + Field("boxid", boxId),
               "application/x-www-form-urlencoded");
    // Any Abort during the request counts, including one meant for another request. The query then
    // returns Abandoned without showing anything.
    if (cloud.aborts != abortsBefore) {
        loc.outcome = TBoxLocation::Abandoned;
        return loc;
    }
    // The body is read only on success, capped at 4096 bytes and decoded as local 8-bit text.
    const QString text = r.ok ? QString::fromLocal8Bit(r.body.left(4096)).trimmed() : QString();
    if (r.ok && text.isEmpty()) {
        loc.outcome = TBoxLocation::NotFound;
        platform::showMessage(owner, QStringLiteral("错误"),
                              QStringLiteral("云服务器没有找到 ") + boxId + QStringLiteral("。"),
                              platform::MsgIcon::Error);
        return loc;
    }
    const QStringList f = SplitDirectoryReply(text);
    // A usable reply needs at least four fields, with fields 0 and 2 passing ValidHostName; field
    // 1 is never read. Anything else keeps the default outcome, Failed.
    if (!r.ok || f.size() < 4 || !ValidHostName(f[0]) || !ValidHostName(f[2])) {
        platform::showMessage(owner, QStringLiteral("错误"), QStringLiteral("出错: 不能连接云服务。"),
                              platform::MsgIcon::Error);
        return loc;
    }
    loc.outcome = TBoxLocation::Found;
    loc.cloudServer = f[0];
    loc.boxAddress = f[2];
    // Only the exact text "1" turns on port forwarding.
    loc.portForward = f[3] == QLatin1String("1");
    return loc;
}

TfrmGetCloudPort::TfrmGetCloudPort(const TCloudServices& cloud, QWidget* parent)
    : TfrmWaiting(parent), cloud_(cloud)
{
    setObjectName(QStringLiteral("frmGetCloudPort"));
    Work = [this] { Fetch(); };
}

void TfrmGetCloudPort::Fetch()
{
    // Cleared first so that every failure path leaves CloudPort empty.
    CloudPort.clear();
    QString url = QStringLiteral("https://") + cloud_server;
    if (cloud_.servicePort != 443)
        url += QLatin1Char(':') + QString::number(cloud_.servicePort);
    url += QStringLiteral("/wolservices/wolservices.php");
    // A cloud_server that fails ValidHostName is never contacted; a default-constructed result is
    // used in its place.
    const platform::HttpResult r =
        ValidHostName(cloud_server)
            ? PostTo(cloud_, url,
                     Field("method", QStringLiteral("getport")) + '&' + Field("boxid", box_id) + '&'
                         + Field("boxport", box_port),
                     "application/x-www-form-urlencoded; charset=UTF-8")
            : platform::HttpResult{};
    if (!r.ok) {
        platform::showMessage(this, QStringLiteral("错误"),
                              QStringLiteral("不能连接服务器: ") + cloud_server + QStringLiteral("。"),
                              platform::MsgIcon::Error);
        return;
    }
    // An empty body returns quietly with CloudPort empty.
    if (r.body.isEmpty())
        return;
    const QString text = QString::fromUtf8(r.body.left(4096)).trimmed();
    // The port is rebuilt from its parsed number rather than copied from the reply text.
    if (PortNumber(text) > 0) {
        CloudPort = QString::number(PortNumber(text));
        return;
    }
    // Any other non-empty reply is treated as the service's own message and shown, shortened.
    if (!text.isEmpty())
        platform::showMessage(this, QStringLiteral("错误"), Shorten(text), platform::MsgIcon::Error);
}

QString GetCloudPort(const TCloudServices& cloud, const QString& cloudServer, const QString& boxId,
                     const QString& boxPort, QWidget* parent)
{
    TfrmGetCloudPort frm(cloud, parent);
    frm.cloud_server = cloudServer;
    frm.box_id = boxId;
    frm.box_port = boxPort;
    frm.exec();
    return frm.CloudPort;
}

TfrmGetPorts::TfrmGetPorts(TVoltariServices& services, QWidget* parent)
    : TfrmWaiting(parent), services_(services)
{
    setObjectName(QStringLiteral("frmGetPorts"));
    // Result holds the "get_ports" reply, or no reply, when the waiting window closes.
    Work = [this] {
        Result = services_.Call(QStringLiteral("get_ports"),
                                PostValues({{QStringLiteral("session_id"), services_.SessionId()},
                                            {QStringLiteral("computer_id"), computer_id}}));
    };
}

TVoltariServices::Reply GetPorts(TVoltariServices& services, const QString& computerId, QWidget* parent)
{
    TfrmGetPorts frm(services, parent);
    frm.computer_id = computerId;
    frm.exec();
    return frm.Result;
}

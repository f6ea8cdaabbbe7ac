#include "common/VoltariServices.h"

#include "common/OffThread.h"
#include "platform/Error.h"
#include "platform/HttpPost.h"
#include "platform/Prompter.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <atomic>

namespace {

std::atomic<bool> g_closing{false};

const QByteArray kContentType = "application/x-www-form-urlencoded; charset=UTF-8";

// The reply's member as text: strings as they are, integral numbers in
// decimal, anything else empty.
QString memberText(const QJsonObject& o, const QString& name)
{
    const QJsonValue v = o.value(name);
    if (v.isString())
        return v.toString();
    if (v.isDouble()) {
        // Checked against the range first: converting a larger double is undefined.
        const double d = v.toDouble();
        if (d >= -9.0e15 && d <= 9.0e15 && d == static_cast<double>(static_cast<qint64>(d)))
            return QString::number(static_cast<qint64>(d));
    }
    return {};
}

// Identifiers the caller keeps and sends back with later requests.
const char* const kIdentifierMembers[] = {"sessionid", "progress", "deviceid", "boxid"};

// The first identifier member of data (at any depth of one object) that is
// longer than MaxIdentifierLength, or null.
const char* overlongIdentifier(const QJsonObject& reply)
{
    const QJsonValue data = reply.value(QStringLiteral("data"));
    if (!data.isObject())
        return nullptr;
    const QJsonObject o = data.toObject();
    for (const char* key : kIdentifierMembers) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isString() && v.toString().size() > TVoltariServices::MaxIdentifierLength)
            return key;
    }
    return nullptr;
}

} // namespace

QUrl ConsoleFlavour::scriptAddress(const TVoltariServices& s, const QString& method) const
{
    return QUrl(s.FmtHost() + QStringLiteral("?method=") + QString::fromUtf8(QUrl::toPercentEncoding(method)));
}

bool ConsoleFlavour::passesThrough(const QString& error) const
{
    return error == QLatin1String("1003") || error == QLatin1String("9001");
}

QStringList PostValues(std::initializer_list<std::pair<QString, QString>> fields)
{
    QStringList lines;
    for (const auto& [name, value] : fields)
        lines << name + QLatin1Char('=') + value;
    return lines;
}

TVoltariServices::TVoltariServices(std::unique_ptr<ServicesFlavour> flavour)
    : flavour_(std::move(flavour))
{
    g_closing = false;
    busy_.assign(PoolSize, 0);
    httpClientList.reserve(PoolSize);
    for (int i = 0; i < PoolSize; ++i) {
        auto* c = new platform::HttpPost;
        // A client stays idle for a minute at most before its request fails,
        // so a server that accepts and never answers cannot hold a dialog.
        c->setTimeout(60000);
        flavour_->setupClient(*c);
        QObject::connect(c, &platform::HttpPost::released, c, [this, i] { busy_[i] = 0; });
        httpClientList.push_back(c);
    }
}

TVoltariServices::~TVoltariServices()
{
    for (auto* c : httpClientList)
        delete c;
}

bool TVoltariServices::closing() { return g_closing.load(); }
void TVoltariServices::setClosing(bool on) { g_closing.store(on); }

bool TVoltariServices::clientBusy(int index) const { return busy_.at(index) != 0; }
platform::HttpPost* TVoltariServices::client(int index) const { return httpClientList.at(index); }

QString TVoltariServices::FmtHost() const
{
    return QStringLiteral("http://") + FHost + QStringLiteral("/vm/vt4.php");
}

QByteArray TVoltariServices::formBody(const QStringList& postValues)
{
    QByteArray body;
    for (const QString& line : postValues) {
        const int eq = line.indexOf(QLatin1Char('='));
        const QString name = eq < 0 ? line : line.left(eq);
        const QString value = eq < 0 ? QString() : line.mid(eq + 1);
        if (!body.isEmpty())
            body += '&';
        body += QUrl::toPercentEncoding(name) + '=' + QUrl::toPercentEncoding(value);
    }
    return body;
}

int TVoltariServices::takeClient()
{
    for (;;) {
        for (int i = 0; i < PoolSize; ++i) {
            if (busy_[i] == 0 && !httpClientList[i]->inProgress())
                return i;
        }
        // Every client has a request in flight: wait until one has its reply.
        // Replies arrive through this loop, so the wait ends.
        QEventLoop loop;
        for (auto* c : httpClientList)
            QObject::connect(c, &platform::HttpPost::released, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        loop.exec();
    }
}

void TVoltariServices::ReportFailure(const QString& message)
{
    report(message);
}

void TVoltariServices::report(const QString& message)
{
    if (closing())
        return;
    if (WriteLog)
        WriteLog(QStringLiteral("TVoltariServices.Exception: ") + message);
    if (ExceptionShow) {
        platform::showMessage(nullptr, QStringLiteral("错误"),
                              QStringLiteral("出错: 不能连接服务器 [") + message + QStringLiteral("]"),
                              platform::MsgIcon::Error);
    } else {
        if (SetStatusText)
            SetStatusText(QStringLiteral("出错: ") + message);
        flavour_->afterStatusFailure(*this, message);
    }
}

TVoltariServices::Reply TVoltariServices::Call(const QString& method, const QStringList& postValues)
{
    if (postValues.isEmpty())
        throw platform::Error(QStringLiteral("Please set postValues!"));
    lastAnswered_ = false;
    if (!flavour_->beforeCall(*this))
        return std::nullopt;

    const quint64 abortsBefore = aborts_;
    const int idx = takeClient();
    if (aborts_ != abortsBefore)
        return std::nullopt;
    busy_[idx] = 1;
    lastClient_ = idx;
    const platform::HttpResult r =
        httpClientList[idx]->post(flavour_->scriptAddress(*this, method), formBody(postValues), kContentType);
    // The reply is in r: the client is free for the next request, also for
    // any handler below (session time-out, message boxes) that calls again.
    busy_[idx] = 0;
    // Set here, after the wait: calls made meanwhile do not speak for this one.
    lastAnswered_ = r.ok && !r.body.isEmpty();
    // Abandoned while it waited (a closed window, a cancelled login): the
    // failure is the user's own doing, and a late reply is no longer wanted.
    if (aborts_ != abortsBefore) {
        lastAnswered_ = false;
        return std::nullopt;
    }

    if (!r.ok) {
        report(r.errorText);
        return std::nullopt;
    }
    error10061Count = 0;
    if (SetStatusText)
        SetStatusText(QString());

    if (r.body.isEmpty()) {
        report(QStringLiteral("Empty reply"));
        return std::nullopt;
    }

    QJsonParseError perr{};
    QJsonDocument doc;
    if (r.body.size() < ParseOffThreadBytes) {
        doc = QJsonDocument::fromJson(r.body, &perr);
    } else {
        // A large reply (a long machine list) takes the parser a while: the
        // windows keep answering meanwhile.
        ++parsing_;
        RunOffThread([&] { doc = QJsonDocument::fromJson(r.body, &perr); });
        --parsing_;
        if (aborts_ != abortsBefore) {
            lastAnswered_ = false;
            return std::nullopt;
        }
    }
    if (perr.error != QJsonParseError::NoError || !doc.isObject()) {
        report(perr.error != QJsonParseError::NoError
                   ? QStringLiteral("Invalid JSON reply: %1 at offset %2").arg(perr.errorString()).arg(perr.offset)
                   : QStringLiteral("Invalid JSON reply: not an object"));
        return std::nullopt;
    }
    const QJsonObject reply = doc.object();
    if (const char* key = overlongIdentifier(reply)) {
        report(QStringLiteral("Invalid reply: \"%1\" longer than %2 characters")
                   .arg(QLatin1String(key)).arg(MaxIdentifierLength));
        return std::nullopt;
    }
    const QString error = memberText(reply, QStringLiteral("error"));

    if (error == QLatin1String("0"))
        return reply;
    if (closing())
        return std::nullopt;
    if (error == QLatin1String("1001")) {
        platform::showMessage(nullptr, QStringLiteral("错误"), QStringLiteral("出错: 用户名或密码错误。"),
                              platform::MsgIcon::Error);
        return std::nullopt;
    }
    if (error == QLatin1String("1002") && OnSessionTimeout) {
        OnSessionTimeout(this);
        return std::nullopt;
    }
    if (flavour_->passesThrough(error))
        return reply;
    platform::showMessage(nullptr, QStringLiteral("错误"),
                          QStringLiteral("出错: ") + memberText(reply, flavour_->errorTextMember()),
                          platform::MsgIcon::Error);
    return std::nullopt;
}

void TVoltariServices::Abort()
{
    ++aborts_;
    for (int i = PoolSize - 1; i >= 0; --i) {
        busy_[i] = 0;
        httpClientList[i]->abort();
    }
}

void TVoltariServices::Reset()
{
    ExceptionShow = true;
    g_closing = false;
    FComputerId = -1;
    FHost.clear();
    FIsProxy = false;
    FBoxId.clear();
    FSessionId.clear();
    FDeviceId.clear();
    Abort();
}

#include "cumulodesk/RefreshVMListThread.h"

#include "common/VoltariServices.h"
#include "common/ZTListView.h"
#include "platform/HttpPost.h"
#include "platform/StringList.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QDataStream>
#include <QSet>

TRefreshVMListThread::TRefreshVMListThread(TZTListView* lv, int iMemTotalSize, int memPanelIndex,
                                           std::function<void(int, const QString&)> setPanel,
                                           const QString& fhost, const QString& backupKey,
                                           const QString& sFmtHost, const QString& user,
                                           const QString& sessionId, QObject* parent)
    : QThread(parent), lv_(lv), iMemTotalSize_(iMemTotalSize), memPanelIndex_(memPanelIndex),
      setPanel_(std::move(setPanel)), fhost_(fhost), backupKey_(backupKey), sFmtHost_(sFmtHost),
      user_(user), sessionId_(sessionId)
{
}

TRefreshVMListThread::~TRefreshVMListThread()
{
    requestStop();
    wait();
}

void TRefreshVMListThread::setData(QList<SnapshotEntry> snapshot)
{
    listAdatper = std::move(snapshot);
}

QList<TRefreshVMListThread::SnapshotEntry> TRefreshVMListThread::Snapshot(const TZTListView& lv)
{
    QList<SnapshotEntry> list;
    const int n = lv.topLevelItemCount();
    list.reserve(n);
    for (int i = 0; i < n; ++i) {
        if (ComputerPropertiesPtr p = PropertiesOf(lv.topLevelItem(i)))
            list.append({p, p->lines});
    }
    return list;
}

void TRefreshVMListThread::requestStop()
{
    stop_.store(true);
    QMutexLocker lock(&httpMutex_);
    if (http_)
        http_->cancelFromAnyThread();
}

QByteArray TRefreshVMListThread::Fetch(const QString& method, const QStringList& postValues)
{
    {
        QMutexLocker lock(&httpMutex_);
        if (stop_.load())
            return {};
        http_ = new platform::HttpPost;
        http_->setTimeout(60000);
    }
    const platform::HttpResult r = http_->post(QUrl(sFmtHost_ + QStringLiteral("?method=") + method),
                                               TVoltariServices::formBody(postValues),
                                               "application/x-www-form-urlencoded; charset=UTF-8");
    {
        QMutexLocker lock(&httpMutex_);
        delete http_;
        http_ = nullptr;
    }
    // Every failure is silent here: the list keeps its rows until a later pass succeeds.
    return r.ok ? r.body : QByteArray();
}

std::optional<QJsonObject> TRefreshVMListThread::Parse(const QByteArray& body)
{
    if (body.isEmpty())
        return std::nullopt;
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &perr);
    if (perr.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    const QString error = JsonTextOf(o, "error");
    if (error == QLatin1String("1002"))
        sessionRefused_.store(true);
    if (error != QLatin1String("0"))
        return std::nullopt;
    return o;
}

std::optional<QJsonObject> TRefreshVMListThread::Request(const QString& method, const QStringList& postValues)
{
    return Parse(Fetch(method, postValues));
}

QByteArray TRefreshVMListThread::Digest(const QByteArray& body)
{
    // Seeds fixed per run: a server cannot aim at them, and digests of one run compare.
    static const size_t seeds[2] = {QHashSeed::globalSeed() ^ size_t(0x9e3779b97f4a7c15ull),
                                    ~QHashSeed::globalSeed() ^ size_t(0xc2b2ae3d27d4eb4full)};
    QByteArray d;
    QDataStream out(&d, QIODevice::WriteOnly);
    out << qint64(body.size()) << quint64(qHashBits(body.constData(), size_t(body.size()), seeds[0]))
        << quint64(qHashBits(body.constData(), size_t(body.size()), seeds[1]));
    return d;
}

void TRefreshVMListThread::Sync(const std::function<void()>& step)
{
    if (stop_.load() || !lv_)
        return;
    QMetaObject::invokeMethod(lv_.data(), [this, &step] {
        if (stop_.load())
            return;
        QElapsedTimer t;
        t.start();
        step();
        guiNanos_ += t.nsecsElapsed();
        ++guiSteps_;
    }, Qt::BlockingQueuedConnection);
}

namespace {

// The value of key's line ("key=value") without copying it; the lines are
// built with these exact keys, any other spelling is looked up as before.
QStringView fieldOf(const QStringList& lines, QLatin1StringView key)
{
    for (const QString& line : lines) {
        if (line.size() > key.size() && line.at(key.size()) == QLatin1Char('=') && QStringView(line).startsWith(key))
            return QStringView(line).mid(key.size() + 1);
    }
    const int i = platform::indexOfName(lines, QString(key));
    if (i < 0)
        return {};
    const QString& line = lines.at(i);
    return QStringView(line).mid(line.indexOf(QLatin1Char('=')) + 1);
}

} // namespace

bool TRefreshVMListThread::Compare(const QJsonArray& data, bool admin)
{
    // The ids of both sides once, each used twice below.
    QList<QString> replyIds;
    replyIds.reserve(data.size());
    QSet<QStringView> replyIdSet;
    replyIdSet.reserve(data.size());
    for (const QJsonValue& v : data)
        replyIds << JsonTextOf(v.toObject(), "id");
    for (const QString& id : std::as_const(replyIds))
        replyIdSet.insert(id);
    QList<QString> snapIds;
    snapIds.reserve(listAdatper.size());
    for (const SnapshotEntry& e : std::as_const(listAdatper))
        snapIds << fieldOf(e.lines, QLatin1StringView("id")).toString();

    // Removals, in snapshot order.
    for (int i = 0; i < listAdatper.size(); ++i) {
        if (stop_.load())
            return false;
        if (!replyIdSet.contains(snapIds[i])) {
            const ComputerPropertiesPtr props = listAdatper[i].props;
            ++rowSteps_;
            Sync([props] { delete props->item; });
        }
    }

    // The match of an element is the last snapshot entry with its id.
    QHash<QStringView, int> lastById;
    lastById.reserve(listAdatper.size());
    for (int i = 0; i < snapIds.size(); ++i)
        lastById.insert(snapIds[i], i);

    static const QLatin1StringView compared[] = {QLatin1StringView("name"), QLatin1StringView("status"),
                                                 QLatin1StringView("cpu"), QLatin1StringView("mem"),
                                                 QLatin1StringView("os")};
    const QByteArray backupKeyBytes = backupKey_.toLatin1();
    const QLatin1StringView backupView(backupKeyBytes);
    for (int i = 0; i < data.size(); ++i) {
        if (stop_.load())
            return false;
        const QJsonValue v = data.at(i);
        if (!v.isObject())
            continue;
        const QJsonObject m = v.toObject();
        const int match = lastById.value(replyIds[i], -1);
        if (match < 0) {
            auto props = std::make_shared<TComputerProperties>();
            props->lines = MachinePropertyLines(m);
            TZTListView* lv = lv_.data();
            ++rowSteps_;
            Sync([lv, props, admin] { lv->addTopLevelItem(NewComputerRow(*lv, props, admin)); });
            continue;
        }
        SnapshotEntry& e = listAdatper[match];
        QList<std::pair<QString, QString>> changes;
        for (QLatin1StringView key : compared) {
            const QString now = JsonText(m.value(key));
            if (fieldOf(e.lines, key) != now)
                changes.append({QString(key), now});
        }
        const QString backup = BackupTimeText(m);
        if (fieldOf(e.lines, backupView) != backup)
            changes.append({backupKey_, backup});
        if (changes.isEmpty())
            continue;
        for (const auto& [key, value] : std::as_const(changes))
            platform::setValue(e.lines, key, value);
        const ComputerPropertiesPtr props = e.props;
        const QString bk = backupKey_;
        TZTListView* lv = lv_.data();
        ++rowSteps_;
        Sync([lv, props, changes, bk] {
            QTreeWidgetItem* row = props->item;
            for (const auto& [key, value] : changes) {
                props->setValue(key, value);
                if (!row)
                    continue;
                if (key == QLatin1String("name")) {
                    row->setText(cols::Name, value);
                } else if (key == QLatin1String("status")) {
                    row->setText(cols::Power, PowerText(value));
                    lv->viewport()->update();
                } else if (key == QLatin1String("cpu")) {
                    row->setText(cols::Cpu, value);
                } else if (key == QLatin1String("mem")) {
                    row->setText(cols::Mem, value);
                } else if (key == QLatin1String("os")) {
                    row->setText(cols::Os, value);
                } else if (key == bk) {
                    row->setText(cols::Backup, value);
                }
            }
        });
    }
    return true;
}

void TRefreshVMListThread::run()
{
    const bool admin = user_ == QLatin1String("admin");
    const QByteArray body = Fetch(QStringLiteral("listvm"),
                                  PostValues({{QStringLiteral("sessionid"), sessionId_}, {QStringLiteral("user"), user_}}));
    if (!body.isEmpty()) {
        const QByteArray digest = Digest(body);
        if (!knownDigest_.isEmpty() && digest == knownDigest_) {
            // The reply a pass found nothing to change in, against the rows it left.
            digest_ = digest;
            quiet_ = true;
            knownReply_ = true;
        } else if (const auto reply = Parse(body)) {
            // A reply without a machine array is treated like no reply: it says
            // nothing about which machines exist, so no row is removed for it.
            if (reply->value(QStringLiteral("data")).isArray()) {
                if (!Compare(reply->value(QStringLiteral("data")).toArray(), admin))
                    return;
                digest_ = digest;
                quiet_ = rowSteps_ == 0;
            }
        }
    }

    if (stop_.load())
        return;
    qint64 freeMem = -1;
    if (const auto mem = Request(QStringLiteral("MeminfoGet"), PostValues({{QStringLiteral("vmsip"), fhost_}}))) {
        qint64 n = 0;
        if (JsonInteger(mem->value(QStringLiteral("data")), n))
            freeMem = n;
    }
    const QString text = QString::number(iMemTotalSize_ - freeMem) + QLatin1Char('/') + QString::number(iMemTotalSize_);
    const int index = memPanelIndex_;
    auto setPanel = setPanel_;
    Sync([setPanel, index, text] {
        if (setPanel)
            setPanel(index, text);
    });
}

#include "cumulodesk/RefreshVMListThread.h"

#include "common/VoltariServices.h"
#include "common/ZTListView.h"
#include "platform/HttpPost.h"
#include "platform/StringList.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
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

std::optional<QJsonObject> TRefreshVMListThread::Request(const QString& method, const QStringList& postValues)
{
    {
        QMutexLocker lock(&httpMutex_);
        if (stop_.load())
            return std::nullopt;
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
    if (!r.ok || r.body.isEmpty())
        return std::nullopt;
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(r.body, &perr);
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

void TRefreshVMListThread::run()
{
    const bool admin = user_ == QLatin1String("admin");
    const auto reply = Request(QStringLiteral("listvm"),
                               PostValues({{QStringLiteral("sessionid"), sessionId_}, {QStringLiteral("user"), user_}}));
    // A reply without a machine array is treated like no reply: it says
    // nothing about which machines exist, so no row is removed for it.
    if (reply && reply->value(QStringLiteral("data")).isArray()) {
        const QJsonArray data = reply->value(QStringLiteral("data")).toArray();

        QSet<QString> replyIds;
        replyIds.reserve(data.size());
        for (const QJsonValue& v : data)
            replyIds.insert(JsonTextOf(v.toObject(), "id"));

        // Removals, in snapshot order.
        for (const SnapshotEntry& e : std::as_const(listAdatper)) {
            if (stop_.load())
                return;
            if (!replyIds.contains(platform::value(e.lines, QStringLiteral("id")))) {
                const ComputerPropertiesPtr props = e.props;
                Sync([props] { delete props->item; });
            }
        }

        // The match of an element is the last snapshot entry with its id.
        QHash<QString, int> lastById;
        lastById.reserve(listAdatper.size());
        for (int i = 0; i < listAdatper.size(); ++i)
            lastById.insert(platform::value(listAdatper[i].lines, QStringLiteral("id")), i);

        static const char* const compared[] = {"name", "status", "cpu", "mem", "os"};
        for (const QJsonValue& v : data) {
            if (stop_.load())
                return;
            if (!v.isObject())
                continue;
            const QJsonObject m = v.toObject();
            const int match = lastById.value(JsonTextOf(m, "id"), -1);
            if (match < 0) {
                auto props = std::make_shared<TComputerProperties>();
                props->lines = MachinePropertyLines(m);
                TZTListView* lv = lv_.data();
                Sync([lv, props, admin] { lv->addTopLevelItem(NewComputerRow(*lv, props, admin)); });
                continue;
            }
            SnapshotEntry& e = listAdatper[match];
            QList<std::pair<QString, QString>> changes;
            for (const char* key : compared) {
                const QString k = QLatin1String(key);
                const QString now = JsonTextOf(m, key);
                if (platform::value(e.lines, k) != now) {
                    changes.append({k, now});
                    platform::setValue(e.lines, k, now);
                }
            }
            const QString backup = BackupTimeText(m);
            if (platform::value(e.lines, backupKey_) != backup) {
                changes.append({backupKey_, backup});
                platform::setValue(e.lines, backupKey_, backup);
            }
            if (changes.isEmpty())
                continue;
            const ComputerPropertiesPtr props = e.props;
            const QString backupKey = backupKey_;
            TZTListView* lv = lv_.data();
            Sync([lv, props, changes, backupKey] {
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
                    } else if (key == backupKey) {
                        row->setText(cols::Backup, value);
                    }
                }
            });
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

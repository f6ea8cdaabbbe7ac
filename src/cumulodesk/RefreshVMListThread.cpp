/*
 * Runs one refresh of the computer list on a worker thread. run fetches "listvm", then picks the
 * cheapest comparison the reply allows. There is none when its digest equals the known quiet
 * digest, and a partial one over only the changed machines when the reply splits into spans and
 * its envelope matches the last recorded shape. Otherwise the whole reply is parsed and compared.
 * Every change to the view or a row's list goes through Sync, which blocks the worker while the
 * step runs on the view's thread, and stop requests are checked between steps. A final MeminfoGet
 * request sets the memory panel text.
 */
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

// The view is held by a QPointer, so a view destroyed during a pass makes Sync and Compare stop
// instead of using a dangling pointer.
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
    // Stopping first cancels any request in flight, so wait() need not sit out the request's
    // timeout.
    requestStop();
    wait();
}

void TRefreshVMListThread::setData(QList<SnapshotEntry> snapshot)
{
    // Must be set before start(), because run reads listAdatper without a lock; takeSnapshot hands
    // it back after the pass.
    listAdatper = std::move(snapshot);
}

QList<TRefreshVMListThread::SnapshotEntry> TRefreshVMListThread::Snapshot(const TZTListView& lv)
{
    QList<SnapshotEntry> list;
    const int n = lv.topLevelItemCount();
    list.reserve(n);
    for (int i = 0; i < n; ++i) {
        // Rows without properties are left out, so snapshot indices match row indices only when
        // every row has properties.
        if (ComputerPropertiesPtr p = PropertiesOf(lv.topLevelItem(i)))
            list.append({p, p->lines});
    }
    return list;
}

void TRefreshVMListThread::requestStop()
{
    // The flag is stored before the mutex is taken. A Fetch that has not yet made its client then
    // returns empty, and one that has is cancelled under the same lock that guards the client's
    // deletion.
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
        // A new client per request, created and deleted under the mutex, so requestStop only ever
        // sees a live client or null.
        http_ = new platform::HttpPost;
        http_->setTimeout(60000);
    }
    // The post runs outside the lock, so requestStop can reach the client while this thread waits
    // on it.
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
    // "1002" marks the session as refused, but like every error other than "0" it still yields no
    // object.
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
    // Example: a 500-byte body gives 24 bytes: the length 500 as qint64, then the two 64-bit
    // hashes. Two bodies match only when the size and both hashes agree.
    out << qint64(body.size()) << quint64(qHashBits(body.constData(), size_t(body.size()), seeds[0]))
        << quint64(qHashBits(body.constData(), size_t(body.size()), seeds[1]));
    return d;
}

void TRefreshVMListThread::Sync(const std::function<void()>& step)
{
    if (stop_.load() || !lv_)
        return;
    // step is captured by reference, which holds only because the blocking connection keeps Sync
    // waiting until the step has run. The stop flag is checked again here because it may have been
    // set while the call was queued.
    QMetaObject::invokeMethod(lv_.data(), [this, &step] {
        if (stop_.load())
            return;
        QElapsedTimer t;
        t.start();
        step();
        // These counters are atomic because they are written on the user-interface thread and read
        // through the getters.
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
        // Example: with key "id", the line "id=42" has '=' at index 2 and starts with "id", giving
        // the view "42"; "idx=1" fails the '=' test.
        if (line.size() > key.size() && line.at(key.size()) == QLatin1Char('=') && QStringView(line).startsWith(key))
            return QStringView(line).mid(key.size() + 1);
    }
    // The returned view points into lines, so it stays valid only while that list is unchanged.
    const int i = platform::indexOfName(lines, QString(key));
    if (i < 0)
        return {};
    const QString& line = lines.at(i);
    return QStringView(line).mid(line.indexOf(QLatin1Char('=')) + 1);
}

// A machine's digest: its size and two seeded hashes of its bytes.
QByteArray ElementDigest(const char* data, qsizetype size)
{
    static const size_t seeds[2] = {QHashSeed::globalSeed() ^ size_t(0x2545f4914f6cdd1dull),
                                    ~QHashSeed::globalSeed() ^ size_t(0x94d049bb133111ebull)};
    static_assert(sizeof(quint64) * 3 == TRefreshVMListThread::ReplyShape::DigestSize);
    // The three values are copied raw in host byte order with per-run seeds, so element digests
    // compare only within one process run.
    const quint64 v[3] = {quint64(size), quint64(qHashBits(data, size_t(size), seeds[0])),
                          quint64(qHashBits(data, size_t(size), seeds[1]))};
    return QByteArray(reinterpret_cast<const char*>(v), sizeof v);
}

// Everything of the reply but its machines.
QByteArray EnvelopeDigest(const QByteArray& body, const TRefreshVMListThread::ReplyLayout& layout)
{
    // Example: for a 100-byte body whose array spans 20 to 80, bytes 0–19 and 80–99 are hashed
    // together. Any change outside "data" therefore fails the partial comparison.
    const QByteArray outside = body.left(layout.arrayBegin) + body.mid(layout.arrayEnd);
    return ElementDigest(outside.constData(), outside.size());
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

qsizetype skipSpace(const QByteArray& b, qsizetype i)
{
    while (i < b.size() && isJsonSpace(b[i]))
        ++i;
    return i;
}

// Past the string that starts at i (a quote), -1 when it does not end.
qsizetype skipString(const QByteArray& b, qsizetype i)
{
    for (++i; i < b.size(); ++i) {
        // A backslash skips the byte after it, so an escaped quote does not end the string.
        if (b[i] == '\\')
            ++i;
        else if (b[i] == '"')
            return i + 1;
    }
    return -1;
}

// Past the value that starts at i, -1 when it does not end. Nesting is
// counted, not checked: every slice used is parsed, or equals bytes that were.
qsizetype skipValue(const QByteArray& b, qsizetype i)
{
    if (i >= b.size())
        return -1;
    if (b[i] == '"')
        return skipString(b, i);
    if (b[i] == '{' || b[i] == '[') {
        // Depth starts at 0 and the opening bracket raises it to 1, while strings are skipped
        // whole. Example: [1,{"a":"]"}] ends just past its final ']'.
        qsizetype depth = 0;
        while (i < b.size()) {
            const char c = b[i];
            if (c == '"') {
                i = skipString(b, i);
                if (i < 0)
                    return -1;
                continue;
            }
            if (c == '{' || c == '[')
                ++depth;
            else if ((c == '}' || c == ']') && --depth == 0)
                return i + 1;
            ++i;
        }
        return -1;
    }
    const qsizetype start = i;
    // A scalar runs to the next space or separator; an empty run, such as a stray ',', gives -1.
    while (i < b.size() && !isJsonSpace(b[i]) && b[i] != ',' && b[i] != '}' && b[i] != ']')
        ++i;
    return i > start ? i : -1;
}

} // namespace

bool TRefreshVMListThread::LayoutOf(const QByteArray& b, ReplyLayout& out)
{
    // The output is reset first, so a failed layout never keeps spans from an earlier body.
    out = ReplyLayout{};
    bool found = false;
    qsizetype i = skipSpace(b, 0);
    if (i >= b.size() || b[i] != '{')
        return false;
    i = skipSpace(b, i + 1);
    // An empty object holds no "data" array, so it has no layout.
    if (i < b.size() && b[i] == '}')
        return false;
    while (i < b.size()) {
        if (b[i] != '"')
            return false;
        const qsizetype keyEnd = skipString(b, i);
        if (keyEnd < 0)
            return false;
        // The key slice includes its quotes, hence the comparison with the quoted "data" below.
        const QByteArrayView key = QByteArrayView(b).sliced(i, keyEnd - i);
        // A key spelled with escapes could name the array another way.
        if (key.contains('\\'))
            return false;
        const bool isData = key == QByteArrayView("\"data\"");
        i = skipSpace(b, keyEnd);
        if (i >= b.size() || b[i] != ':')
            return false;
        i = skipSpace(b, i + 1);
        if (isData) {
            // A second "data" key, or a data value that is not an array, gives no layout.
            if (found || i >= b.size() || b[i] != '[')
                return false;
            found = true;
            out.arrayBegin = i;
            i = skipSpace(b, i + 1);
            if (i < b.size() && b[i] == ']') {
                ++i;
            } else {
                while (true) {
                    const qsizetype end = skipValue(b, i);
                    if (end < 0)
                        return false;
                    // Each span runs from an element's first byte to just past its last, without
                    // the spaces or commas around it.
                    out.elements.append({i, end});
                    i = skipSpace(b, end);
                    if (i >= b.size())
                        return false;
                    if (b[i] == ']') {
                        ++i;
                        break;
                    }
                    if (b[i] != ',')
                        return false;
                    i = skipSpace(b, i + 1);
                }
            }
            out.arrayEnd = i;
        } else {
            i = skipValue(b, i);
            if (i < 0)
                return false;
        }
        i = skipSpace(b, i);
        if (i >= b.size())
            return false;
        if (b[i] == '}')
            return found && skipSpace(b, i + 1) == b.size();
        if (b[i] != ',')
            return false;
        i = skipSpace(b, i + 1);
    }
    return false;
}

bool TRefreshVMListThread::Compare(const QJsonArray& data, bool admin)
{
    // The ids of both sides once, each used twice below.
    QList<QString> replyIds;
    replyIds.reserve(data.size());
    // replyIdSet holds views into replyIds, so replyIds must stay unchanged while the set is used;
    // lastById relies on snapIds in the same way.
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
        // A snapshot entry whose id the reply lacks loses its row. The entry stays in listAdatper,
        // so later indices still line up with the snapshot.
        if (!replyIdSet.contains(snapIds[i])) {
            const ComputerPropertiesPtr props = listAdatper[i].props;
            rowsAddedOrRemoved_ = true;
            ++rowSteps_;
            Sync([props] { delete props->item; });
        }
    }

    // The match of an element is the last snapshot entry with its id.
    QHash<QStringView, int> lastById;
    lastById.reserve(listAdatper.size());
    for (int i = 0; i < snapIds.size(); ++i)
        lastById.insert(snapIds[i], i);

    // New machines become rows here, off the user-interface thread, and go
    // into the list in one step: into an empty list that is all of them.
    struct NewRows {
        QList<QTreeWidgetItem*> rows;
        ~NewRows() { qDeleteAll(rows); }   // those a stopped pass never handed over
    } added;
    const TZTListView* lv = lv_.data();
    if (!lv)
        return false;

    matchedRows_.clear();
    matchedRows_.reserve(data.size());
    for (int i = 0; i < data.size(); ++i) {
        // Every reply element gets a slot that is -1 until matched, which keeps matchedRows_
        // index-aligned with data for RecordShape.
        matchedRows_.append(-1);
        if (stop_.load())
            return false;
        const QJsonValue v = data.at(i);
        if (!v.isObject())
            continue;
        const QJsonObject m = v.toObject();
        // Two reply elements with one id both match the same entry; RecordShape later refuses that
        // reply as a duplicate.
        const int match = lastById.value(replyIds[i], -1);
        if (match < 0) {
            auto props = std::make_shared<TComputerProperties>();
            props->lines = MachinePropertyLines(m);
            added.rows << NewComputerRow(*lv, props, admin);
            continue;
        }
        matchedRows_.last() = match;
        CompareRow(m, listAdatper[match]);
    }
    if (added.rows.isEmpty())
        return true;
    rowsAddedOrRemoved_ = true;
    ++rowSteps_;
    const bool emptyBefore = listAdatper.isEmpty();
    // Sorting is done here, off the user-interface thread, and only when the snapshot was empty,
    // so the rows go in already in header order.
    if (emptyBefore && emptyListColumn_ >= 0)
        SortNewRows(added.rows, emptyListColumn_, emptyListAscending_);
    if (stop_.load())
        return false;
    Sync([this, &added, emptyBefore] {
        TZTListView* view = lv_.data();
        if (!view)
            return;
        // The view's emptiness is checked again here, because rows may have reached it after the
        // snapshot was taken.
        filledEmpty_ = emptyBefore && view->topLevelItemCount() == 0;
        view->addTopLevelItems(added.rows);
        // Clearing hands the rows to the view, so NewRows' destructor frees nothing. When a stop
        // skips this step, the destructor frees them.
        added.rows.clear();
    });
    return true;
}

void TRefreshVMListThread::CompareRow(const QJsonObject& m, SnapshotEntry& e)
{
    static const QLatin1StringView compared[] = {QLatin1StringView("name"), QLatin1StringView("status"),
                                                 QLatin1StringView("cpu"), QLatin1StringView("mem"),
                                                 QLatin1StringView("os")};
    // The backup key is matched as Latin-1 bytes, so fieldOf finds its line only when the key is
    // Latin-1.
    const QByteArray backupKeyBytes = backupKey_.toLatin1();
    const QLatin1StringView backupView(backupKeyBytes);
    QList<std::pair<QString, QString>> changes;
    for (QLatin1StringView key : compared) {
        const QString now = JsonText(m.value(key));
        // Example: snapshot "status=1" against a reply status of "2" gives one change. e.lines is
        // updated at once, while the row's own list and cells change only inside Sync.
        if (fieldOf(e.lines, key) != now)
            changes.append({QString(key), now});
    }
    const QString backup = BackupTimeText(m);
    if (fieldOf(e.lines, backupView) != backup)
        changes.append({backupKey_, backup});
    if (changes.isEmpty())
        return;
    for (const auto& [key, value] : std::as_const(changes))
        platform::setValue(e.lines, key, value);
    const ComputerPropertiesPtr props = e.props;
    const QString bk = backupKey_;
    TZTListView* lv = lv_.data();
    ++rowSteps_;
    // The lambda captures values only (copies of changes and backupKey_), so it uses nothing that
    // belongs to the worker.
    Sync([lv, props, changes, bk] {
        QTreeWidgetItem* row = props->item;
        for (const auto& [key, value] : changes) {
            props->setValue(key, value);
            // A property list without a row still gets its values.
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

void TRefreshVMListThread::RecordShape(const QByteArray& body, const ReplyLayout& layout, const QJsonArray& data)
{
    // Only a reply whose every machine is one row, matched by an id of its own.
    if (rowsAddedOrRemoved_ || stop_.load() || layout.elements.size() != data.size()
        || matchedRows_.size() != data.size())
        return;
    ReplyShape shape;
    shape.ids.reserve(data.size());
    shape.elements.reserve(data.size() * ReplyShape::DigestSize);
    QSet<QString> seen;
    seen.reserve(data.size());
    for (int i = 0; i < data.size(); ++i) {
        const QJsonValue v = data.at(i);
        const QString id = v.isObject() ? JsonTextOf(v.toObject(), "id") : QString();
        // An empty, unmatched or repeated id abandons the recording and leaves shape_ unset, so
        // the next pass compares the reply whole.
        if (id.isEmpty() || matchedRows_[i] < 0 || seen.contains(id))
            return;
        seen.insert(id);
        shape.ids << id;
        const auto [begin, end] = layout.elements[i];
        shape.elements += ElementDigest(body.constData() + begin, end - begin);
    }
    shape.rows = matchedRows_;
    shape.envelope = EnvelopeDigest(body, layout);
    shape_ = std::move(shape);
}

bool TRefreshVMListThread::ComparePartial(const QByteArray& body, const ReplyLayout& layout)
{
    const ReplyShape& last = lastShape_;
    const qsizetype n = layout.elements.size();
    // Example: a last shape of 3 machines holds 72 bytes of digests. A reply with 3 elements and
    // an identical envelope goes on; any other count or envelope falls back to the full compare.
    if (last.isEmpty() || n != last.count() || last.ids.size() != n || last.rows.size() != n
        || EnvelopeDigest(body, layout) != last.envelope)
        return false;
    // First every machine that differs is parsed and must still be the same
    // machine; only then is any row touched.
    QList<std::pair<int, QJsonObject>> changed;
    QByteArray digests = last.elements;
    for (qsizetype i = 0; i < n; ++i) {
        if (stop_.load())
            return false;
        const auto [begin, end] = layout.elements[i];
        const QByteArray d = ElementDigest(body.constData() + begin, end - begin);
        // Digest i sits at bytes i*24 to i*24+23 of last.elements.
        const QByteArrayView was = QByteArrayView(last.elements).sliced(i * ReplyShape::DigestSize, ReplyShape::DigestSize);
        if (d == was)
            continue;
        QJsonParseError perr;
        const QJsonDocument doc = QJsonDocument::fromJson(body.mid(begin, end - begin), &perr);
        if (perr.error != QJsonParseError::NoError || !doc.isObject())
            return false;
        const QJsonObject m = doc.object();
        const int row = last.rows[i];
        // A changed element must still carry the id recorded at its position. Otherwise a
        // reordered or replaced machine would update the wrong row.
        if (JsonTextOf(m, "id") != last.ids[i] || row < 0 || row >= listAdatper.size())
            return false;
        changed.append({row, m});
        // The new digests replace the old ones, so the shape handed back describes this reply.
        digests.replace(i * ReplyShape::DigestSize, ReplyShape::DigestSize, d);
    }
    for (const auto& [row, m] : std::as_const(changed)) {
        if (stop_.load())
            return false;
        CompareRow(m, listAdatper[row]);
    }
    // ids and rows are carried over, since the same machines sit at the same positions.
    shape_ = last;
    shape_.elements = std::move(digests);
    return true;
}

void TRefreshVMListThread::run()
{
    // Admin status comes only from the user name being exactly "admin".
    const bool admin = user_ == QLatin1String("admin");
    const QByteArray body = Fetch(QStringLiteral("listvm"),
                                  PostValues({{QStringLiteral("sessionid"), sessionId_}, {QStringLiteral("user"), user_}}));
    if (!body.isEmpty()) {
        const QByteArray digest = Digest(body);
        // For the known digest nothing is parsed or sent to the view, and the last shape is
        // carried forward unchanged.
        if (!knownDigest_.isEmpty() && digest == knownDigest_) {
            // The reply a pass found nothing to change in, against the rows it left.
            digest_ = digest;
            quiet_ = true;
            knownReply_ = true;
            shape_ = lastShape_;
        } else {
            ReplyLayout layout;
            const bool laidOut = LayoutOf(body, layout);
            if (laidOut && !lastShape_.isEmpty() && ComparePartial(body, layout)) {
                // The rest of the reply is byte for byte the one the rows were left matching.
                partial_ = true;
                digest_ = digest;
                // The pass is quiet only if it sent no row step to the user-interface thread.
                quiet_ = rowSteps_ == 0;
            } else if (stop_.load()) {
                return;
            } else if (const auto reply = Parse(body)) {
                // A reply without a machine array is treated like no reply: it says
                // nothing about which machines exist, so no row is removed for it.
                if (reply->value(QStringLiteral("data")).isArray()) {
                    const QJsonArray data = reply->value(QStringLiteral("data")).toArray();
                    // A stopped Compare returns before digest_ is set, so a half-applied pass
                    // gives the caller no quiet digest.
                    if (!Compare(data, admin))
                        return;
                    digest_ = digest;
                    quiet_ = rowSteps_ == 0;
                    // RecordShape needs the byte spans, so a reply that LayoutOf cannot split gets
                    // no shape.
                    if (laidOut)
                        RecordShape(body, layout, data);
                }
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
    // Example: a total of 8192 and a data value of 2048 give "6144/8192".
    const QString text = QString::number(iMemTotalSize_ - freeMem) + QLatin1Char('/') + QString::number(iMemTotalSize_);
    const int index = memPanelIndex_;
    // The callback, index and text are copied into the step, so it reads none of the thread's
    // members.
    auto setPanel = setPanel_;
    Sync([setPanel, index, text] {
        if (setPanel)
            setPanel(index, text);
    });
}

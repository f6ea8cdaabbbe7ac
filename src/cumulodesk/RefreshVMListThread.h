#pragma once
// One background pass over the console's computer list: fetches "listvm" with
// its own HTTP client, works out which rows to remove, add or change, and has
// the user-interface thread apply each change through a blocking call. The
// worker never touches a widget or a row's property list itself.

#include "cumulodesk/ComputerList.h"

#include <QJsonObject>
#include <QMutex>
#include <QPointer>
#include <QThread>
#include <atomic>
#include <functional>
#include <optional>

class TZTListView;
namespace platform { class HttpPost; }

class TRefreshVMListThread : public QThread {
    Q_OBJECT
public:
    struct SnapshotEntry {
        ComputerPropertiesPtr props;   // the row's list, changed only on the user-interface thread
        QStringList lines;             // the worker's copy of it at the start of the pass
    };

    static constexpr int BAR_MEM_SIZE_INDEX = 5;

    // setPanel(index, text) runs on the user-interface thread.
    TRefreshVMListThread(TZTListView* lv, int iMemTotalSize, int memPanelIndex,
                         std::function<void(int, const QString&)> setPanel, const QString& fhost,
                         const QString& backupKey, const QString& sFmtHost, const QString& user,
                         const QString& sessionId, QObject* parent = nullptr);
    ~TRefreshVMListThread() override;

    void setData(QList<SnapshotEntry> snapshot);
    // The digest of the last list reply that changed nothing, given only when
    // the rows are as that pass left them: the same reply again needs no look.
    void setQuietDigest(const QByteArray& digest) { knownDigest_ = digest; }
    // After the pass: whether it left every row as it was, the digest of its
    // list reply, and the snapshot back (the rows it was compared with).
    bool quiet() const { return quiet_; }
    // The reply was the known one: the comparison was skipped.
    bool knownReply() const { return knownReply_; }
    QByteArray listDigest() const { return digest_; }
    QList<SnapshotEntry> takeSnapshot() { return std::move(listAdatper); }
    // A digest of a reply body: its size and two independently seeded hashes.
    static QByteArray Digest(const QByteArray& body);

    // Where the machines of a list reply lie in its bytes: the span of each
    // element of the top-level "data" array, and the span of the array.
    struct ReplyLayout {
        qsizetype arrayBegin = 0, arrayEnd = 0;        // '[' .. past ']'
        QList<std::pair<qsizetype, qsizetype>> elements;  // begin, end
    };
    // False when the body is not one object with exactly one such array.
    static bool LayoutOf(const QByteArray& body, ReplyLayout& out);

    // What a pass that left every row matching its reply knew of that reply:
    // the digest of everything but the machines, each machine's digest and
    // id, and the snapshot entry each machine was matched with. The next
    // pass, over the same rows, parses only the machines whose bytes differ.
    struct ReplyShape {
        QByteArray envelope;
        QByteArray elements;   // one digest of DigestSize bytes per machine
        QList<QString> ids;
        QList<int> rows;
        bool isEmpty() const { return envelope.isEmpty(); }
        static constexpr int DigestSize = 24;
        qsizetype count() const { return elements.size() / DigestSize; }
    };
    void setLastShape(ReplyShape shape) { lastShape_ = std::move(shape); }
    ReplyShape takeShape() { return std::move(shape_); }
    // The pass parsed only the machines that changed.
    bool partial() const { return partial_; }

    // For a pass that finds the list empty: the rows go in sorted as a click
    // on column's header in that direction leaves them (column < 0: in the
    // reply's order).
    void setEmptyListOrder(int column, bool ascending)
    {
        emptyListColumn_ = column;
        emptyListAscending_ = ascending;
    }
    // The pass put its rows into an empty list (in the order asked for).
    bool filledEmptyList() const { return filledEmpty_; }

    // Thread-safe: the pass stops at its next check and a request in flight ends.
    void requestStop();
    bool stopRequested() const { return stop_.load(); }

    // The server refused the pass's session ("1002"): it timed out, or the
    // server was restarted and knows it no more. The pass itself stays silent.
    bool sessionRefused() const { return sessionRefused_.load(); }
    QString sessionId() const { return sessionId_; }

    // Time the user-interface thread spent in this pass's steps (nanoseconds).
    qint64 guiNanos() const { return guiNanos_.load(); }
    int guiSteps() const { return guiSteps_.load(); }

    // The snapshot of a list's rows, in row order.
    static QList<SnapshotEntry> Snapshot(const TZTListView& lv);

protected:
    void run() override;

private:
    std::optional<QJsonObject> Request(const QString& method, const QStringList& postValues);
    // The raw body of a successful request; empty on any failure.
    QByteArray Fetch(const QString& method, const QStringList& postValues);
    std::optional<QJsonObject> Parse(const QByteArray& body);
    // Brings the rows up to date with the reply's machines; false when it stopped early.
    bool Compare(const QJsonArray& data, bool admin);
    // Brings one matched row up to date with its machine.
    void CompareRow(const QJsonObject& m, SnapshotEntry& e);
    // Only the machines whose bytes differ from the last shape's; false when
    // the reply does not allow it (then it is compared whole). Sets shape_.
    bool ComparePartial(const QByteArray& body, const ReplyLayout& layout);
    // The shape of a reply that Compare has just matched row by row.
    void RecordShape(const QByteArray& body, const ReplyLayout& layout, const QJsonArray& data);
    // Runs step on the user-interface thread and waits for it; skipped once a stop was requested.
    void Sync(const std::function<void()>& step);

    QPointer<TZTListView> lv_;
    int iMemTotalSize_;
    int memPanelIndex_;
    std::function<void(int, const QString&)> setPanel_;
    QString fhost_;
    QString backupKey_;
    QString sFmtHost_;
    QString user_;
    QString sessionId_;
    QList<SnapshotEntry> listAdatper;
    QByteArray knownDigest_;
    QByteArray digest_;
    ReplyShape lastShape_;
    ReplyShape shape_;
    bool partial_ = false;
    bool rowsAddedOrRemoved_ = false;
    QList<int> matchedRows_;
    int emptyListColumn_ = -1;
    bool emptyListAscending_ = true;
    bool filledEmpty_ = false;
    bool quiet_ = false;
    bool knownReply_ = false;
    int rowSteps_ = 0;

    std::atomic<bool> stop_{false};
    std::atomic<bool> sessionRefused_{false};
    QMutex httpMutex_;
    platform::HttpPost* http_ = nullptr;
    std::atomic<qint64> guiNanos_{0};
    std::atomic<int> guiSteps_{0};
};

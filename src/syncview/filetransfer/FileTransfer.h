#pragma once
// The file-transfer engine of one connection: message type 7 and its
// sub-messages, remote listings, the transfer queue (downloads with resume,
// uploads paced by a 1 ms tick), folders as ZIP archives, remote commands.
//
// Threads: everything protocol runs on the session's network thread — the
// incoming messages through the session's handler table, the requests of
// the window as posted commands, the upload blocks as commands posted by
// the pacer. The window only calls the request functions, reads the atomic
// flags and listens to the signals (queued across threads).

#include "syncview/filetransfer/FtFormat.h"
#include "syncview/session/RfbSession.h"

#include <QObject>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QTimer;

class FileTransfer : public QObject, public FileTransferHandler, public std::enable_shared_from_this<FileTransfer> {
    Q_OBJECT
public:
    // Creates the engine and attaches it to the session; a server silent for
    // timeoutSeconds (bounded to 1..60) during a transfer fails it.
    static std::shared_ptr<FileTransfer> Create(const std::shared_ptr<RfbSession>& session, int timeoutSeconds);
    ~FileTransfer() override;
    // Detaches from the session; the pacer ends.
    void Detach();

    // ---- requests (any thread) ----
    void SendAccessQuery();
    void RequestDrives();
    void RequestFolder(const QString& remoteDir);
    // Rows in list text (folders in the bracket form) from srcDir to dstDir.
    void StartDownloads(const QString& remoteDir, const QStringList& rows, const QString& localDir);
    void StartUploads(const QString& localDir, const QStringList& rows, const QString& remoteDir);
    void CreateRemoteFolder(const QString& path);
    void DeleteRemote(const QStringList& paths);
    void RenameRemote(const QString& oldPath, const QString& newPath);
    // Ends the queue; the running item ends at its next block and its
    // partial file is removed.
    void Stop();
    void SetWindowOpen(bool open);
    void SetInFront(bool inFront) { m_inFront = inFront; }
    // When the window held the connection and no longer does, the session
    // asks for the screen again.
    void ResumeScreenIf(bool wasExclusive);

    // ---- state (any thread) ----
    bool Busy() const { return m_busy; }
    bool AccessGranted() const { return m_access; }
    int Version() const { return m_version; }
    // The screen traffic of the connection pauses while this holds.
    bool IsExclusive() const override { return m_windowOpen && (m_inFront || m_version == 1); }
    int BlockSize() const { return m_version == 1 ? ft::kBlockSizeV1 : ft::kBlockSize; }

    // ---- network thread ----
    void DispatchTransferPacket(RfbSession& s) override;
    void PushUploadBlock(RfbSession& s);
    // The connection dropped: a running transfer ends, its partial file kept.
    void ConnectionLost();
    void CheckSilence(RfbSession& s);

    // Tests and the benchmark: a link estimate in kbit/s below which blocks
    // are compressed (0 = never). Default: the session's own estimate.
    std::atomic<int> m_compressBelowKbits{2049};
    // A download that hears nothing for this long ends, its partial file
    // kept (the session's "FileTransferTimeout").
    std::atomic<int> m_silenceSeconds{30};

signals:
    void History(const QString& text);
    void AccessChanged(bool granted);
    void RemoteDrives(const QList<ft::Entry>& drives);
    void RemoteListing(const QString& path, const QList<ft::Entry>& entries);
    void RemoteStatus(const QString& text);
    void FileCounter(const QString& text);
    void Progress(qint64 done, qint64 total, int percent, const QString& text);
    // The queue ended; the window lists the local folder again.
    void QueueFinished(bool upload, bool stopped, bool lastOk);
    void BusyChanged(bool busy);
    void StopShown(bool shown);

private:
    FileTransfer(const std::shared_ptr<RfbSession>& session, int silenceSeconds);
    void PostSelf(std::function<void(FileTransfer&, RfbSession&)> fn);
    void Send(RfbSession& s, uint8_t type, uint8_t param, int32_t size, const QByteArray& data = {},
              const QByteArray& trailer = {});
    void SetBusy(bool b);
    void Line(const QString& text) { emit History(text); }
    QByteArray ReadData(RfbSession& s, uint32_t len, uint32_t max);

    void OnDirPacket(RfbSession& s, uint8_t param, uint32_t len);
    void OnFileHeader(RfbSession& s, int32_t size, uint32_t len);
    void OnFilePacket(RfbSession& s, int32_t size, uint32_t len);
    void OnUploadAnswer(RfbSession& s, int32_t size, uint32_t len);
    void OnChecksums(RfbSession& s, uint32_t len);
    void OnCommandAnswer(RfbSession& s, uint8_t param, int32_t size, uint32_t len);
    void OnAccess(RfbSession& s, int32_t size);
    void EndDownload(RfbSession& s);
    void RefuseHeader(RfbSession& s, const QString& line);
    void EndUpload(RfbSession& s);
    void NextItem(RfbSession& s);
    void StartItem(RfbSession& s);
    void OfferUpload(RfbSession& s, const QString& localPath);
    void FinishQueue(RfbSession& s);
    void UpdateProgress(qint64 done, qint64 total);
    bool Compress(RfbSession& s) const;
    void StartPacer();
    void StopPacer();

    std::weak_ptr<RfbSession> m_session;

    // Shared with the window.
    std::atomic<int> m_version{2};
    std::atomic<bool> m_access{false};
    std::atomic<bool> m_accessAsked{false};
    std::atomic<bool> m_windowOpen{false};
    std::atomic<bool> m_inFront{true};
    std::atomic<bool> m_busy{false};
    std::atomic<bool> m_stopQueue{false};
    std::atomic<bool> m_stopDelete{false};

    // Network thread from here on.
    struct Queue {
        bool upload = false;
        QString srcDir, dstDir;      // remote folders end in "\"
        QStringList rows;
        int pos = 0;
        bool running = false;
    } m_queue;
    bool m_error = false;            // on the current file
    bool m_abortSent = false;

    struct Download {
        bool running = false;
        bool expected = false;       // a request is out, its header awaited
        int fd = -1;
        QString tempPath, finalPath, dateText, localDir;
        QString folderName;          // a packed folder: unpacked into this
        qint64 size = 0, done = 0, pos = 0, existing = 0;
        int packets = 0;
    } m_dl;

    struct Upload {
        bool offered = false;
        bool running = false;
        bool endReached = false;
        int fd = -1;
        QString sourcePath, displayPath;
        bool packed = false;
        std::unique_ptr<QTemporaryDir> packDir;
        qint64 size = 0, sent = 0, block = 0;
        std::vector<uint32_t> checksums;
        bool compress = false;
    } m_ul;

    struct Listing {
        bool open = false;
        QString path;
        QList<ft::Entry> entries;
    } m_listing;
    int m_deletionsAwaited = 0;
    QString m_remoteDir;             // the folder listed last

    int64_t m_fileStart = 0;
    int64_t m_lastPacket = 0;
    int m_lastPercent = -1;

    // Upload pacing.
    std::thread m_pacer;
    std::atomic<bool> m_pacerRun{false};
    std::mutex m_tickLock;
    std::condition_variable m_tickCond;
    bool m_tickDone = false;
};

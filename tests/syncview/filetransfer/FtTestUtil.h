/*
 * Drives a real RfbSession and its FileTransfer engine against an FtServer that serves a temporary
 * folder, and gathers the engine's signals into plain fields that the tests poll. FtRig owns both
 * temporary folders, the server and the session. Start must run before List, Download or Upload.
 * Each of those makes one engine call, then spins the event loop with WaitUntil until a counter
 * moves. The free helpers write, read and generate test data.
 */
#pragma once
// A session with its file-transfer engine against an FtServer, and what the
// engine reported, collected on the test's thread.

#include "FtServer.h"

#include "syncview/filetransfer/FileTransfer.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

// Spins the event loop in 10 ms steps through QTest::qWait, so queued engine signals reach the
// lambdas in FtRig. The predicate is tried once more after the time is up.
inline bool WaitUntil(const std::function<bool()>& pred, int ms = 15000)
{
    for (int waited = 0; waited < ms; waited += 10) {
        if (pred())
            return true;
        QTest::qWait(10);
    }
    return pred();
}

inline void WriteFile(const QString& path, const QByteArray& data)
{
    // Parent folders are created first, so nested test paths need no setup.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(data);
}

inline QByteArray ReadFile(const QString& path)
{
    // A missing or unreadable file reads as empty, the same as an empty file.
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Bytes that do not compress and differ per block.
inline QByteArray Noise(int size, uint32_t seed)
{
    // The same seed gives the same bytes. Each byte is the low byte of a running shift-xor
    // sequence, so blocks neither repeat nor compress.
    QByteArray b(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = char(x);
    }
    return b;
}

// Members are destroyed in reverse order, so ft, the session and then the server, which joins its
// thread, are gone before the temporary folders are deleted.
struct FtRig {
    QTemporaryDir remote, local;
    std::unique_ptr<FtServer> server;
    std::shared_ptr<RfbSession> session;
    std::shared_ptr<FileTransfer> ft;
    // context receives every connection, so the lambdas that capture this are disconnected when
    // context is destroyed.
    QObject context;
    QStringList history;
    QList<ft::Entry> drives, listing;
    QString listingPath, remoteStatus;
    // listings and finished only grow. Each helper notes the value before its call and waits for
    // it to pass that value.
    int listings = 0, finished = 0;
    bool access = false, accessAnswered = false, lastOk = false;

    FtRig() { server = std::make_unique<FtServer>(remote.path()); }

    // Starts server and session; with grant, waits for the drive list.
    bool Start(bool grant = true)
    {
        server->start();
        VNCOptions o{VNCOptions::NoFile{}};
        o.m_host_options = QStringLiteral("127.0.0.1");
        o.m_port = server->port();
        o.m_NoStatus = true;
        o.m_quickOption = 0;
        o.m_autoDetect = false;
        session = std::make_shared<RfbSession>(o);
        ft = FileTransfer::Create(session, o.m_FTTimeout);
        QObject::connect(ft.get(), &FileTransfer::History, &context, [this](const QString& t) { history << t; });
        QObject::connect(ft.get(), &FileTransfer::AccessChanged, &context, [this](bool a) {
            access = a;
            accessAnswered = true;
        });
        QObject::connect(ft.get(), &FileTransfer::RemoteDrives, &context, [this](const QList<ft::Entry>& d) { drives = d; });
        QObject::connect(ft.get(), &FileTransfer::RemoteListing, &context,
                         [this](const QString& p, const QList<ft::Entry>& e) {
                             listingPath = p;
                             listing = e;
                             ++listings;
                         });
        QObject::connect(ft.get(), &FileTransfer::RemoteStatus, &context, [this](const QString& t) { remoteStatus = t; });
        QObject::connect(ft.get(), &FileTransfer::QueueFinished, &context, [this](bool, bool, bool ok) {
            lastOk = ok;
            ++finished;
        });
        session->Start();
        // A true result from WaitEstablished is treated as failure here.
        if (session->WaitEstablished())
            return false;
        ft->SendAccessQuery();
        if (!WaitUntil([&] { return accessAnswered; }))
            return false;
        // Without grant the wait ends at the access answer; with it, the wait lasts until the
        // drive list is in and the engine is idle.
        return !grant || WaitUntil([&] { return !drives.isEmpty() && !ft->Busy(); });
    }

    bool List(const QString& remoteDir)
    {
        int before = listings;
        ft->RequestFolder(remoteDir);
        return WaitUntil([&] { return listings > before && !ft->Busy(); });
    }

    bool Download(const QStringList& rows, const QString& remoteDir = QStringLiteral("C:\\"))
    {
        int before = finished;
        ft->StartDownloads(remoteDir, rows, local.path());
        // Allows 60 s because transfers go block by block over the scripted server.
        return WaitUntil([&] { return finished > before; }, 60000);
    }

    bool Upload(const QStringList& rows, const QString& remoteDir = QStringLiteral("C:\\"))
    {
        int before = finished;
        ft->StartUploads(local.path(), rows, remoteDir);
        return WaitUntil([&] { return finished > before; }, 60000);
    }

    bool HistoryHas(const QString& part) const
    {
        for (const QString& h : history)
            if (h.contains(part))
                return true;
        return false;
    }

    ~FtRig()
    {
        // Detach comes first, before the session is closed and given 5 s to finish.
        if (ft)
            ft->Detach();
        if (session) {
            session->Close();
            session->Finish(5000);
        }
        ft.reset();
    }
};

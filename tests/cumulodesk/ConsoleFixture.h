#pragma once
// Shared set-up of the console tests: private data and temporary folders,
// the scripted prompter, a reference server with a chosen data set, and a
// main window that is logged in through its login dialog.

#include "MgmtServer.h"

#include "common/VoltariServices.h"
#include "cumulodesk/ConsoleDialogs.h"
#include "cumulodesk/LoginUnit.h"
#include "cumulodesk/MainUnit.h"
#include "platform/IniFile.h"
#include "platform/ScriptedPrompter.h"

#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidgetItem>
#include <gtest/gtest.h>
#include <functional>
#include <memory>

struct MachineSpec {
    QString id;
    QString name;
    int status;
    int mem = 2048;
    qint64 snapshotTime = 0;
};

// A data set with users "admin"/"admin", "Admin"/"Admin", "user1"/"user1"
// (machines 1 and 2) and the given machines.
QByteArray DataSet(const QList<MachineSpec>& machines);
// The demo-like five machines used by most tests.
QList<MachineSpec> FiveMachines();

// Which machines the reference server manages: its simulated host, or the
// domains of libvirt's test driver made from the same data set (names,
// states, processors, memory, OS, newest backup; ids become UUIDs).
enum class ServerBackend { Simulated, Libvirt };
std::string PrintToString(ServerBackend b);
inline void PrintTo(ServerBackend b, std::ostream* os) { *os << PrintToString(b); }

// Records what the main window hands to the later dialogs.
struct RecordingDialogs : TConsoleDialogs {
    struct Entry {
        QString what;       // command number or "desktop:<subopt>"
        QString target;     // the target machine's name
    };
    void Run(ConsoleContext& ctx, Command c) override
    {
        const auto t = ctx.clickedMachine();
        entries.append({QString::number(int(c)), t ? t->name : QString()});
    }
    void OpenDesktop(ConsoleContext& ctx, const QString& subopt) override
    {
        const auto t = ctx.clickedMachine();
        entries.append({QStringLiteral("desktop:") + subopt, t ? t->name : QString()});
    }
    QList<Entry> entries;
};

class ConsoleTest : public ::testing::Test {
protected:
    ConsoleTest();
    ~ConsoleTest() override;

    // Starts the reference server with a data set (empty: the demo).
    void startServer(const QByteArray& data = {}, int sessionTimeout = -1, int opSeconds = 0);
    // The id the server gives the data set's machine `dataSetId`.
    QString machineId(const QString& dataSetId) const;

    QString iniPath() const;
    void writeIni(const QStringList& systemLines);
    QString iniValue(const QString& key) const;

    // A main window whose login dialog is answered by fn while it is shown.
    std::unique_ptr<TfrmMain> newMain();
    static void onLoginDialog(TfrmMain& w, std::function<void(TfrmLogin&)> fn);
    static void fillLogin(TfrmLogin& dlg, const QString& host, const QString& user, const QString& pass,
                          bool remember = false);
    // Starts a main window and logs user in; fails the test when it cannot.
    std::unique_ptr<TfrmMain> loggedInMain(const QString& user = QStringLiteral("admin"),
                                           const QString& pass = QString());

    // Row texts of column in list order.
    static QStringList columnTexts(const TfrmMain& w, int column);
    static QTreeWidgetItem* rowNamed(const TfrmMain& w, const QString& name);
    // The middle of a cell in the window's list, and a click there.
    static QPoint cellCenter(TfrmMain& w, QTreeWidgetItem* item, int column);
    static void clickCell(TfrmMain& w, QTreeWidgetItem* item, int column, Qt::MouseButton b = Qt::LeftButton);

    // Closes every dialog still open this long after the test began, and
    // fails the test: a modal loop that nobody ends must not hang the run.
    QTimer watchdog_;
    static constexpr int WatchdogMs = 120000;

    ServerBackend backend_ = ServerBackend::Simulated;
    QTemporaryDir hostDir_;   // the libvirt host's node file and storage
    QTemporaryDir dataHome_;
    QTemporaryDir tmpHome_;
    platform::ScriptedPrompter prompter;
    std::unique_ptr<testsupport::MgmtServer> server;
    RecordingDialogs dialogs;
    QStringList ended;   // processes the main window asked to end
};

// A console test run once against each backend of the reference server.
template <class Fixture>
class OnEachServer : public Fixture, public ::testing::WithParamInterface<ServerBackend> {
protected:
    OnEachServer() { this->backend_ = this->GetParam(); }
};

#define INSTANTIATE_ON_EACH_SERVER(Suite)                                                                   \
    INSTANTIATE_TEST_SUITE_P(Server, Suite, ::testing::Values(ServerBackend::Simulated, ServerBackend::Libvirt), \
                             [](const auto& info) { return PrintToString(info.param); })

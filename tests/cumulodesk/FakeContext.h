#pragma once
// A console context without a main window, for testing one dialog on its
// own: a call layer pointed at a test server, settings in a private folder,
// a chosen clicked machine and checked list, and a record of what the dialog
// asked of the window.

#include "common/VoltariServices.h"
#include "cumulodesk/ConsoleContext.h"
#include "platform/IniFile.h"

#include <QTemporaryDir>
#include <QWidget>
#include <memory>

class FakeContext : public ConsoleContext {
public:
    explicit FakeContext(const QString& serverHost, const QString& sessionId = QStringLiteral("S1"))
        : ini_(dir_.path() + QStringLiteral("/cumulodesk.ini"))
    {
        services_.setHost(serverHost);
        services_.setSessionId(sessionId);
        services_.setUser(QStringLiteral("admin"));
        services_.ExceptionShow = false;
    }

    TVoltariServices& services() override { return services_; }
    platform::IniFile& settings() override { return ini_; }
    QString appDataDir() const override { return dir_.path(); }
    QString user() const override { return services_.User(); }
    QString server() const override { return services_.Host(); }
    bool isAdmin() const override { return services_.User() == QLatin1String("admin"); }
    QList<Machine> checkedMachines() const override { return checked; }
    std::optional<Machine> clickedMachine() const override { return clicked; }
    QList<Machine> allMachines() const override { return all; }
    void refreshNow() override { ++refreshes; }
    QWidget* window() override { return &window_; }
    void endProgram() override { ++endings; }
    int powerOnBatchSize() const override { return batch; }
    int powerOnPauseSeconds() const override { return pause; }

    // A running machine with this name on server vmsip.
    static Machine running(const QString& name, const QString& vmsip = QStringLiteral("10.0.0.2"))
    {
        return Machine::fromProperties(QStringList{QStringLiteral("name=") + name, QStringLiteral("id=7"),
                                                   QStringLiteral("vmsip=") + vmsip, QStringLiteral("status=1")});
    }

    QList<Machine> checked;
    QList<Machine> all;
    std::optional<Machine> clicked;
    int refreshes = 0;
    int endings = 0;
    int batch = 5;
    int pause = 90;
    QStringList status;

private:
    QTemporaryDir dir_;
    platform::IniFile ini_;
    TVoltariServices services_;
    QWidget window_;
};

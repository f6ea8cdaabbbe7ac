#pragma once
// Set-up of the provisioning tests: a data set with disks, templates, OS
// types and a host folder tree; running code on a modal dialog once it
// shows; waiting for a condition without the test framework of Qt.

#include "ConsoleFixture.h"
#include "DialogDriver.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <functional>

// The five machines of the console tests with disks, plus templates, OS
// types and a host tree (C:\ISO with images, D:\VMs, D:\Shared, and a
// folder of 3000 entries).
inline QByteArray ProvisioningData(bool withWindowsFamily = true)
{
    QJsonObject root = QJsonDocument::fromJson(DataSet(FiveMachines())).object();
    QJsonArray machines = root.value("machines").toArray();
    for (int i = 0; i < machines.size(); ++i) {
        QJsonObject m = machines[i].toObject();
        const QString n = m.value("name").toString();
        QJsonArray disks{QJsonObject{{"port", 0}, {"name", n + ".vdi"}, {"location", "D:\\VMs\\" + n + "\\" + n + ".vdi"},
                                     {"type", "Normal"}, {"logicalSize", 102809}, {"size", 16106127360.0}},
                         QJsonObject{{"port", 4}, {"name", ""}, {"location", ""}, {"type", "DVD"}, {"logicalSize", 0}, {"size", 0}}};
        m["disks"] = disks;
        machines[i] = m;
    }
    root["machines"] = machines;
    root["templates"] = QJsonArray{
        QJsonObject{{"path", "D:\\Templates\\win7 base&co.ova"}, {"os", "Windows 7 (32 bit)"}, {"name", "win7-base"},
                    {"cpu", "1"}, {"memory", "2048M"}},
        QJsonObject{{"path", "D:\\Templates\\win10-base.ova"}, {"os", "Windows 10 (64 bit)"}, {"name", "win10-base"},
                    {"cpu", "2"}, {"memory", "4096"}}};
    auto os = [](const char* fam, const char* famDesc, const char* id, const char* desc, bool b64, int ram, int hdd) {
        return QJsonObject{{"familyId", fam}, {"familyDescription", famDesc}, {"id", id}, {"description", desc},
                           {"is64Bit", b64}, {"recommendedRAM", ram}, {"recommendedHDD", hdd}, {"supported", 1}};
    };
    QJsonArray types{os("Linux", "Linux", "Debian_64", "Debian (64 bit)", true, 1024, 8192)};
    if (withWindowsFamily) {
        types.append(os("Windows", "Microsoft Windows", "WindowsXP", "Windows XP (32 bit)", false, 192, 10240));
        types.append(os("Windows", "Microsoft Windows", "Windows7", "Windows 7 (32 bit)", false, 512, 25600));
        types.append(os("Windows", "Microsoft Windows", "Windows7_64", "Windows 7 (64 bit)", true, 2048, 25600));
    }
    root["osTypes"] = types;
    auto dir = [](const QString& name, const QJsonArray& children = {}) {
        return QJsonObject{{"name", name}, {"children", children}};
    };
    auto file = [](const QString& name) { return QJsonObject{{"name", name}, {"file", true}}; };
    QJsonArray many;
    for (int i = 0; i < 3000; ++i)
        many.append(dir(QStringLiteral("d%1").arg(i, 4, 10, QLatin1Char('0'))));
    root["files"] = QJsonArray{
        dir("C:", {dir("ISO", {file("win7_sp1_x86.iso"), file("notes.txt"), dir("old", {file("xp.ISO")})}),
                   file("readme.txt")}),
        dir("D:", {dir("VMs"), dir("Shared", {dir("Documents"), dir("Software", {file("setup.exe")})}),
                   dir("Many", many)})};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// Polls until pred holds (true) or msecs pass (false), running events meanwhile.
inline bool waitUntil(const std::function<bool()>& pred, int msecs = 10000)
{
    QDeadlineTimer deadline(msecs);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTimer t;
        QEventLoop loop;
        QObject::connect(&t, &QTimer::timeout, &loop, &QEventLoop::quit);
        t.start(10);
        loop.exec();
    }
    return true;
}

// Runs fn once on the first visible dialog of type T (a modal one the code
// under test opens) as soon as ready(dialog) holds; fails the test after 20 s.
// fn runs from a timer, possibly inside a request's nested event loop, so
// it must not wait for a request the dialog starts by itself: ready says
// when that one is done. A dialog still open when fn returns fails the test
// and is closed (unless leaveOpen), so that a test that failed half-way
// cannot hang.
template <class T>
void onDialog(std::function<void(T&)> fn, std::function<bool(T&)> ready = {}, bool leaveOpen = false)
{
    testsupport::WhenShown<T>(std::move(fn), std::move(ready), 20000,
                              leaveOpen ? testsupport::AfterDrive::MayStayOpen : testsupport::AfterDrive::MustClose);
}

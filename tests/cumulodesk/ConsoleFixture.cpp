/*
 * Builds the JSON data set for the reference management server and can turn it into a libvirt
 * test-driver host. ConsoleTest gives each test private data and temporary folders, plus a
 * watchdog that closes dialogs left open. startServer must run before loggedInMain, because the
 * login host comes from the running server. loggedInMain creates a main window that uses the
 * recording dialogs and answers its login dialog by polling until it is visible. The remaining
 * helpers read the window's list rows and click at the center of a cell.
 */
#include "ConsoleFixture.h"

#include "common/ZTListView.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUuid>

// Only id, name, status, mem and snapshotTime vary per machine; OS, CPU count, VRDE port and guest
// IP are the same for all. User admin has an empty vmid, while Admin and user1 are granted
// machines 1 and 2.
QByteArray DataSet(const QList<MachineSpec>& machines)
{
    QJsonArray ms;
    for (const MachineSpec& m : machines)
        ms.append(QJsonObject{{"id", m.id}, {"name", m.name}, {"os", "Windows 7 (32 bit)"}, {"status", m.status},
                              {"cpu", 2}, {"mem", m.mem}, {"snapshotTime", double(m.snapshotTime)},
                              {"vrdePort", 5001}, {"guestIp", "192.168.1.20"}});
    QJsonObject root{
        {"host", QJsonObject{{"address", "127.0.0.1"}, {"cpus", 8}, {"memorySize", 32768}, {"baseUsedMB", 2048}}},
        {"users", QJsonArray{QJsonObject{{"user", "admin"}, {"pass", "admin"}, {"vmid", ""}},
                             QJsonObject{{"user", "Admin"}, {"pass", "Admin"}, {"vmid", "1,2"}},
                             QJsonObject{{"user", "user1"}, {"pass", "user1"}, {"vmid", "1,2"}}}},
        {"machines", ms}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

QList<MachineSpec> FiveMachines()
{
    // Only machine 1 has a snapshot time, so on the libvirt backend it alone gets a backup folder.
    // Machines 3 and 4 have status 0.
    return {{"1", "win7-01", 1, 2048, 1700000000},
            {"2", "win7-02", 1, 4096},
            {"3", "win10-dev", 0, 512},
            {"4", "xp-lab", 0, 1024},
            {"5", "ubuntu-01", 1, 2048}};
}

ConsoleTest::ConsoleTest()
{
    // Ini and temporary files go into per-test folders; iniPath is built from the same dataHome_.
    qputenv("XDG_DATA_HOME", dataHome_.path().toLocal8Bit());
    qputenv("TMPDIR", tmpHome_.path().toLocal8Bit());
    // setClosing is reset both here and in the destructor, so a test that sets it does not leak
    // that state into the next test.
    TVoltariServices::setClosing(false);
    // The repeating timer fires every WatchdogMs (120000 ms, reported as 120 s). Each time, it
    // fails the test and closes each visible dialog with result 2, so a modal loop cannot hang the
    // run.
    QObject::connect(&watchdog_, &QTimer::timeout, [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) {
                ADD_FAILURE() << "dialog \"" << d->objectName().toStdString() << "\" still open after "
                              << WatchdogMs / 1000 << " s; closing it";
                d->done(2);
            }
        }
    });
    watchdog_.start(WatchdogMs);
}

ConsoleTest::~ConsoleTest()
{
    TVoltariServices::setClosing(false);
}

// Also used for the parameter suffix in test names, so tests appear as .../Simulated and
// .../Libvirt.
std::string PrintToString(ServerBackend b)
{
    return b == ServerBackend::Libvirt ? "Libvirt" : "Simulated";
}

namespace {

// A version-3 UUID from the null namespace depends only on the id, so domain UUIDs, user grants
// and machineId all agree for the same data-set id.
QString uuidOf(const QString& dataSetId)
{
    return QUuid::createUuidV3(QUuid(), dataSetId).toString(QUuid::WithoutBraces);
}

QString escaped(const QString& text)
{
    return text.toHtmlEscaped();
}

// The data set's machines as domains of a libvirt test-driver host in dir:
// its node file, a small raw disk per machine in the storage pool and a
// backup folder for a machine's newest backup time. The data set keeps
// the users, with their grants turned into the domains' UUIDs. The
// server's arguments for it.
QStringList libvirtHost(const QString& dir, QByteArray* data)
{
    QJsonObject root = QJsonDocument::fromJson(*data).object();
    const QString storage = dir + QStringLiteral("/storage");
    for (const char* sub : {"pool", "iso", "backup", "templates", "shares"})
        QDir().mkpath(storage + QLatin1Char('/') + QLatin1String(sub));
    const QJsonObject host = root.value("host").toObject();
    // cores and active both come from the host's cpus. Memory goes from MiB to KiB, so 32768
    // becomes 33554432.
    QString xml = QStringLiteral("<node><cpu><nodes>1</nodes><sockets>1</sockets><cores>%1</cores><threads>1</threads>"
                                 "<active>%1</active><mhz>2000</mhz><model>t</model></cpu><memory>%2</memory>")
                      .arg(host.value("cpus").toInt(8))
                      .arg(qint64(host.value("memorySize").toInt(32768)) * 1024);
    // Each domain gets the next VNC port, so five machines use 5901 through 5905.
    int port = 5901;
    for (const auto& v : root.value("machines").toArray()) {
        const QJsonObject m = v.toObject();
        const QString name = m.value("name").toString();
        const QString disk = storage + QStringLiteral("/pool/") + name + QStringLiteral(".img");
        // Each machine gets a 64 KiB raw disk file in the pool; an open failure is skipped
        // silently.
        QFile f(disk);
        if (f.open(QIODevice::WriteOnly))
            f.write(QByteArray(64 * 1024, 'd'));
        // The description carries the OS text. Status 1 leaves out the runstate element, while any
        // other status adds it. mem is in MiB and is multiplied to KiB, so 2048 becomes 2097152.
        xml += QStringLiteral("<domain type='test' xmlns:test='http://libvirt.org/schemas/domain/test/1.0'>"
                              "<name>%1</name><uuid>%2</uuid><description>%3</description>"
                              "<memory unit='KiB'>%4</memory><vcpu>%5</vcpu><os><type>hvm</type></os>"
                              "<devices><disk type='file' device='disk'><source file='%6'/><target dev='vda'/></disk>"
                              "<graphics type='vnc' port='%7'/></devices>%8</domain>")
                   .arg(escaped(name), uuidOf(m.value("id").toVariant().toString()),
                        escaped(m.value("os").toString()))
                   .arg(qint64(m.value("mem").toInt(2048)) * 1024)
                   .arg(m.value("cpu").toInt(1))
                   .arg(escaped(disk))
                   .arg(port++)
                   .arg(m.value("status").toInt() == 1 ? QString() : QStringLiteral("<test:runstate>5</test:runstate>"));
        // snapshotTime is in seconds. A positive value creates a folder named name@yyyyMMddHHmmss
        // in local time, and 0 creates none.
        const qint64 backup = qint64(m.value("snapshotTime").toDouble());
        if (backup > 0)
            QDir().mkpath(storage + QStringLiteral("/backup/") + name + QLatin1Char('@')
                          + QDateTime::fromSecsSinceEpoch(backup).toString(QStringLiteral("yyyyMMddHHmmss")));
    }
    xml += QStringLiteral("</node>");
    QFile node(dir + QStringLiteral("/node.xml"));
    if (node.open(QIODevice::WriteOnly))
        node.write(xml.toUtf8());

    // The grant list "1,2" becomes the two matching UUIDs joined by a comma. An empty vmid stays
    // empty because empty parts are skipped.
    QJsonArray users;
    for (const auto& v : root.value("users").toArray()) {
        QJsonObject u = v.toObject();
        QStringList grants;
        for (const QString& id : u.value("vmid").toString().split(QLatin1Char(','), Qt::SkipEmptyParts))
            grants << uuidOf(id);
        u["vmid"] = grants.join(QLatin1Char(','));
        users.append(u);
    }
    root["users"] = users;
    *data = QJsonDocument(root).toJson(QJsonDocument::Compact);
    return {QStringLiteral("--libvirt"), QStringLiteral("test://") + node.fileName(), QStringLiteral("--storage"),
            storage, QStringLiteral("--domain-type"), QStringLiteral("qemu")};
}

}  // namespace

QString ConsoleTest::machineId(const QString& dataSetId) const
{
    return backend_ == ServerBackend::Libvirt ? uuidOf(dataSetId) : dataSetId;
}

// An empty data set means the five demo machines. For libvirt, dataJson is rewritten with UUID
// grants before the server starts. The ASSERT only returns from this helper, so callers go on even
// when the server did not start.
void ConsoleTest::startServer(const QByteArray& data, int sessionTimeout, int opSeconds)
{
    testsupport::MgmtServerOptions o;
    o.dataJson = data.isEmpty() ? DataSet(FiveMachines()) : data;
    if (backend_ == ServerBackend::Libvirt)
        o.extraArgs = libvirtHost(hostDir_.path(), &o.dataJson);
    o.sessionTimeout = sessionTimeout;
    o.opSeconds = opSeconds;
    server = std::make_unique<testsupport::MgmtServer>(o);
    ASSERT_TRUE(server->isRunning()) << server->errorText().toStdString();
}

QString ConsoleTest::iniPath() const
{
    return dataHome_.path() + QStringLiteral("/cumulodesk/cumulodesk.ini");
}

// The ini file is truncated and rewritten as a [system] section holding the given lines, each
// ending in CRLF.
void ConsoleTest::writeIni(const QStringList& systemLines)
{
    QDir().mkpath(dataHome_.path() + QStringLiteral("/cumulodesk"));
    QFile f(iniPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("[system]\r\n");
    for (const QString& l : systemLines)
        f.write(l.toUtf8() + "\r\n");
}

QString ConsoleTest::iniValue(const QString& key) const
{
    return platform::IniFile(iniPath()).readString(QStringLiteral("system"), key);
}

std::unique_ptr<TfrmMain> ConsoleTest::newMain()
{
    // The window uses the recording dialogs; EndProcesses only records the names it is given, and
    // ShowWindow just shows the window through a raw pointer that stays valid for the window's
    // lifetime.
    auto w = std::make_unique<TfrmMain>();
    w->setDialogs(&dialogs);
    w->EndProcesses = [this](const QString& name) { ended << name; };
    TfrmMain* raw = w.get();
    w->ShowWindow = [raw] { raw->show(); };
    return w;
}

void ConsoleTest::onLoginDialog(TfrmMain& w, std::function<void(TfrmLogin&)> fn)
{
    // The dialog is polled every 10 ms. The timer is stopped before fn runs, so a second tick
    // cannot call fn again while fn's click runs a modal loop.
    auto* t = new QTimer(&w);   // dies with the window when no dialog came
    QObject::connect(t, &QTimer::timeout, [t, &w, fn] {
        TfrmLogin* dlg = w.loginDialog();
        if (!dlg || !dlg->isVisible())
            return;
        t->stop();
        t->deleteLater();
        fn(*dlg);
    });
    t->start(10);
}

void ConsoleTest::fillLogin(TfrmLogin& dlg, const QString& host, const QString& user, const QString& pass,
                            bool remember)
{
    // The dialog must contain these object names; findChild results are used without a null check.
    dlg.findChild<QLineEdit*>(QStringLiteral("edtHost"))->setText(host);
    dlg.findChild<QLineEdit*>(QStringLiteral("edtUser"))->setText(user);
    dlg.findChild<QLineEdit*>(QStringLiteral("edtPasswd"))->setText(pass);
    dlg.findChild<QCheckBox*>(QStringLiteral("chbRemberPassWord"))->setChecked(remember);
}

std::unique_ptr<TfrmMain> ConsoleTest::loggedInMain(const QString& user, const QString& pass)
{
    auto w = newMain();
    const QString host = server->host();
    // An empty pass defaults to the user name, which matches the data set's accounts.
    const QString password = pass.isEmpty() ? user : pass;
    onLoginDialog(*w, [host, user, password](TfrmLogin& dlg) {
        fillLogin(dlg, host, user, password);
        QTest::mouseClick(dlg.findChild<QPushButton*>(QStringLiteral("btnOK")), Qt::LeftButton);
        // A failed login leaves the dialog open; end it so the test can report.
        if (dlg.isVisible())
            dlg.reject();
    });
    const bool ok = w->Startup();
    // On failure, the prompter's texts are joined with "|" into the message, and the caller gets
    // nullptr.
    EXPECT_TRUE(ok) << prompter.texts().join(QLatin1Char('|')).toStdString();
    if (!ok)
        return nullptr;
    w->show();
    return w;
}

QStringList ConsoleTest::columnTexts(const TfrmMain& w, int column)
{
    QStringList out;
    for (QTreeWidgetItem* it : w.list()->rows())
        out << it->text(column);
    return out;
}

QTreeWidgetItem* ConsoleTest::rowNamed(const TfrmMain& w, const QString& name)
{
    for (QTreeWidgetItem* it : w.list()->rows())
        if (it->text(0) == name)
            return it;
    return nullptr;
}

QPoint ConsoleTest::cellCenter(TfrmMain& w, QTreeWidgetItem* item, int column)
{
    TZTListView* lv = w.list();
    // The list is scrolled first, so the item's rectangle lies in the viewport. x is the column's
    // viewport position plus half its width, and y is the row's center.
    lv->scrollToItem(item);
    const QRect r = lv->visualItemRect(item);
    return {lv->header()->sectionViewportPosition(column) + lv->columnWidth(column) / 2, r.center().y()};
}

void ConsoleTest::clickCell(TfrmMain& w, QTreeWidgetItem* item, int column, Qt::MouseButton b)
{
    // The click goes to the viewport, because cellCenter returns viewport coordinates.
    QTest::mouseClick(w.list()->viewport(), b, {}, cellCenter(w, item, column));
}

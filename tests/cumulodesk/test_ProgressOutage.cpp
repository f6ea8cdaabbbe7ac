// A copy followed by the progress dialog while the management server stops
// answering for a while: frozen (it accepts connections and says nothing) or
// out of reach (connections refused). A short outage costs nothing: the
// dialog waits, says so on its status line, and the copies of the batch
// complete and appear. After a long one the user is asked; cancelling then
// cancels the operation on the server.

#include "ModalDriver.h"
#include "ProvisioningFixture.h"

#include "common/ZTListView.h"
#include "cumulodesk/VMUnit.h"
#include "cumulodesk/VboxProgressUnit.h"
#include "platform/HttpPost.h"

#include <QAction>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include "GTestQtWait.h"

namespace {

// Relays loopback connections to the server; taken down, it refuses new
// connections and drops those it carries, as a lost network would, while
// the server behind it keeps its sessions and operations.
class Relay : public QObject {
public:
    explicit Relay(quint16 target) : target_(target)
    {
        connect(&listener_, &QTcpServer::newConnection, this, &Relay::accept);
        listener_.listen(QHostAddress::LocalHost, 0);
        port_ = listener_.serverPort();
    }
    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }
    bool setDown(bool down)
    {
        if (down) {
            listener_.close();
            for (QTcpSocket* s : std::as_const(sockets_))
                s->abort();
            return true;
        }
        return listener_.listen(QHostAddress::LocalHost, port_);
    }

private:
    void accept()
    {
        while (QTcpSocket* in = listener_.nextPendingConnection()) {
            auto* out = new QTcpSocket(this);
            in->setParent(this);
            sockets_ << in << out;
            auto pipe = [](QTcpSocket* from, QTcpSocket* to) {
                connect(from, &QTcpSocket::readyRead, to, [from, to] {
                    if (to->state() == QAbstractSocket::ConnectedState)
                        to->write(from->readAll());
                });
                connect(from, &QTcpSocket::disconnected, to, [to] { to->disconnectFromHost(); });
            };
            pipe(in, out);
            pipe(out, in);
            connect(out, &QTcpSocket::connected, in, [in, out] { out->write(in->readAll()); });
            for (QTcpSocket* s : {in, out})
                connect(s, &QTcpSocket::disconnected, this, [this, s] {
                    sockets_.removeAll(s);
                    s->deleteLater();
                });
            out->connectToHost(QHostAddress::LocalHost, target_);
        }
    }

    quint16 target_;
    quint16 port_ = 0;
    QTcpServer listener_;
    QList<QTcpSocket*> sockets_;
};

// How the server goes away: frozen (it accepts and says nothing), or out of
// reach behind the relay (connections refused).
struct OutageKind {
    const char* name;
    bool freeze;
};

class ProgressOutage : public ConsoleTest {
protected:
    void setOutage(Relay& relay, bool freeze, bool on)
    {
        if (freeze)
            server->setFrozen(on);
        else
            EXPECT_TRUE(relay.setDown(on));
    }
    void TearDown() override { EXPECT_EQ(StopDrivers(), 0) << "a dialog the test waited for never showed"; }

    // The administrator's main window, logged in to host (the server, or a relay to it).
    std::unique_ptr<TfrmMain> adminMainAt(const QString& host)
    {
        auto w = newMain();
        onLoginDialog(*w, [host](TfrmLogin& d) {
            fillLogin(d, host, QStringLiteral("admin"), QStringLiteral("admin"));
            QTest::mouseClick(d.findChild<QPushButton*>(QStringLiteral("btnOK")), Qt::LeftButton);
            if (d.isVisible())
                d.reject();
        });
        if (!w->Startup())
            return nullptr;
        w->show();
        w->setDialogs(nullptr);
        return w;
    }
    // Copies xp-lab count times as "lab01", "lab02"... (or "lab" alone);
    // returns when the copy dialog has closed.
    void copyXpLab(TfrmMain& w, int count)
    {
        QTreeWidgetItem* item = rowNamed(w, QStringLiteral("xp-lab"));
        ASSERT_TRUE(item);
        clickCell(w, item, cols::Manage);
        auto* menu = w.findChild<QMenu*>(QStringLiteral("pmComputerOpt"));
        QTRY_VERIFY(menu->isVisible());
        menu->hide();
        WhenShown<TfrmVM>([count](TfrmVM& d) {
            QTest::keyClicks(d.edtName, QStringLiteral("lab"));
            d.edtNewVMCount->setValue(count);
            QTest::mouseClick(d.btnOK, Qt::LeftButton);
        }, [this](TfrmVM& d) { return calls("cancreatevm") > 0 && d.btnOK->isEnabled() && !d.vmsip.isEmpty(); });
        w.findChild<QAction*>(QStringLiteral("miCopyVM"))->trigger();
    }
    // The copy ended as cancelled: never finished, its dialog rejected, and
    // the copy does not show in the list.
    void expectCopyCancelled(TfrmMain& w)
    {
        EXPECT_EQ(calls("clonevmend"), 0);
        auto* progress = w.findChild<TfmVboxProgress*>();
        ASSERT_TRUE(progress);
        EXPECT_EQ(progress->result(), QDialog::Rejected);
        w.LoadComputers();
        EXPECT_FALSE(rowNamed(w, QStringLiteral("lab")));
    }
    qsizetype calls(const char* method) const { return server->requestLog(QLatin1String(method)).size(); }
    QStringList values(const char* method, const char* field) const
    {
        QStringList out;
        for (const auto& r : server->requestLog(QLatin1String(method)))
            out << r.field(QLatin1String(field));
        return out;
    }
};

// A short outage in the middle of the first of two copies, frozen or out of
// reach: both copies complete, are finished and appear; the dialog said on
// its line that it was waiting and asked nothing.
TEST_F(ProgressOutage, AShortOutageLosesNoCopyOfTheBatch)
{
    const OutageKind cases[] = {{"server frozen for 10 s", true}, {"server out of reach for 10 s", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        prompter.clear();
        startServer(ProvisioningData(), -1, 3);
        Relay relay(quint16(server->port()));
        auto w = adminMainAt(relay.host());
        ASSERT_TRUE(w);
        QString statusDuring;
        bool outageOver = false;
        WhenShown<TfmVboxProgress>([&](TfmVboxProgress& p) {
            setOutage(relay, c.freeze, true);
            QPointer<TfmVboxProgress> dlg(&p);
            QTimer::singleShot(7000, [&, dlg] {
                if (dlg)
                    statusDuring = dlg->statusText();
            });
            QTimer::singleShot(10000, [&] {
                setOutage(relay, c.freeze, false);
                outageOver = true;
            });
        }, [this](TfmVboxProgress&) { return calls("progressget") >= 1; });
        copyXpLab(*w, 2);

        EXPECT_TRUE(outageOver);
        EXPECT_TRUE(statusDuring.startsWith(QStringLiteral("服务器没有回应，已等待"))) << statusDuring.toStdString();
        EXPECT_EQ(values("clonevm", "dstname"), (QStringList{"lab01", "lab02"}));
        EXPECT_EQ(values("clonevmend", "dstname"), (QStringList{"lab01", "lab02"}));
        EXPECT_EQ(calls("progresscancel"), 0);
        // Fewer polls than seconds went by: the silence was not hammered.
        EXPECT_LT(calls("progressget"), 15);
        auto* progress = w->findChild<TfmVboxProgress*>();
        ASSERT_TRUE(progress);
        EXPECT_EQ(progress->result(), QDialog::Accepted);
        EXPECT_TRUE(progress->statusText().isEmpty());
        EXPECT_TRUE(rowNamed(*w, QStringLiteral("lab01")));
        EXPECT_TRUE(rowNamed(*w, QStringLiteral("lab02")));
        // Nothing was asked or shown in a box.
        EXPECT_TRUE(prompter.prompts.isEmpty()) << prompter.texts().join('|').toStdString();
        w->close();
        server.reset();
    }
}

// "取消" pressed while the server is frozen or out of reach: the cancel is
// lost at first (timed out, or refused), is sent again, and reaches the
// server with the copy's progress id once the outage is over.
TEST_F(ProgressOutage, ACancelSentIntoAnOutageIsRepeatedUntilItArrives)
{
    const OutageKind cases[] = {{"server frozen past the request time-out", true}, {"server out of reach", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startServer(ProvisioningData(), -1, 600);
        Relay relay(quint16(server->port()));
        auto w = adminMainAt(relay.host());
        ASSERT_TRUE(w);
        // Requests give up after 3 s here, so that a frozen server outlasts them.
        for (int i = 0; i < TVoltariServices::PoolSize; ++i)
            w->services().client(i)->setTimeout(3000);
        QString progressId;
        bool outageOver = false;
        WhenShown<TfmVboxProgress>([&](TfmVboxProgress& p) {
            progressId = p.progress;
            setOutage(relay, c.freeze, true);
            QTimer::singleShot(10000, [&] {
                setOutage(relay, c.freeze, false);
                outageOver = true;
            });
            QTest::mouseClick(p.findChild<QPushButton*>(QStringLiteral("btnCancel")), Qt::LeftButton);
        }, [this](TfmVboxProgress&) { return calls("progressget") >= 1; });
        copyXpLab(*w, 1);

        EXPECT_TRUE(outageOver) << "the dialog closed before the cancel could arrive";
        ASSERT_FALSE(progressId.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(calls("progresscancel") >= 1, 10000);
        for (const QString& id : values("progresscancel", "progress"))
            EXPECT_EQ(id, progressId);
        expectCopyCancelled(*w);
        w->close();
        server.reset();
    }
}

// The server frozen for 90 s under a copy that takes long: after a minute of
// silence the user is asked; "否" cancels, and the cancel reaches the server
// with the copy's progress id once it answers again. Nothing is finished.
TEST_F(ProgressOutage, ALongFreezeAsksAndCancellingSendsTheCancel)
{
    startServer(ProvisioningData(), -1, 600);
    auto w = adminMainAt(server->host());
    ASSERT_TRUE(w);
    QElapsedTimer frozenFor;
    qint64 askedAfterMs = -1;
    QString question, caption;
    prompter.onPrompt = [&](const platform::Prompt& p) {
        if (askedAfterMs < 0 && frozenFor.isValid()) {
            askedAfterMs = frozenFor.elapsed();
            question = p.text;
            caption = p.caption;
        }
    };
    prompter.answer(platform::mrNo);
    QString progressId;
    WhenShown<TfmVboxProgress>([&](TfmVboxProgress& p) {
        progressId = p.progress;
        server->setFrozen(true);
        frozenFor.start();
        QTimer::singleShot(90000, [this] { server->setFrozen(false); });
    }, [this](TfmVboxProgress&) { return calls("progressget") >= 1; });
    copyXpLab(*w, 1);
    const qint64 closedAfterMs = frozenFor.elapsed();

    ASSERT_FALSE(progressId.isEmpty());
    EXPECT_GE(askedAfterMs, 59000);
    EXPECT_LT(askedAfterMs, 75000);
    EXPECT_EQ(caption, QStringLiteral("询问"));
    EXPECT_TRUE(question.startsWith(QStringLiteral("服务器已经"))) << question.toStdString();
    EXPECT_TRUE(question.contains(QStringLiteral("秒没有回应"))) << question.toStdString();
    ASSERT_EQ(prompter.prompts.size(), 1) << prompter.texts().join('|').toStdString();
    EXPECT_EQ(prompter.last().buttons, platform::MsgButtons::YesNo);
    // The cancel was answered only after the thaw.
    EXPECT_GE(closedAfterMs, 89000);
    QTRY_VERIFY_WITH_TIMEOUT(calls("progresscancel") == 1, 10000);
    const auto cancels = server->requestLog(QStringLiteral("progresscancel"));
    EXPECT_EQ(cancels[0].field(QStringLiteral("progress")), progressId);
    EXPECT_EQ(cancels[0].field(QStringLiteral("vmsip")), QStringLiteral("127.0.0.1"));
    expectCopyCancelled(*w);
}

} // namespace

/*
 * Drives the main computer-list window and its add/edit dialog through real widget events, with
 * the fixture moving the data and temp folders into throwaway directories. Message boxes and
 * program starts are not shown or run but are recorded by the fixture's prompter and launcher, so
 * tests assert on prompt text, caption, icon and buttons and on launched command lines. Computers
 * live in two parallel CRLF text files under the data folder, where line n of the hosts file pairs
 * with line n of the MAC file. Tests preload these files, open the window, act, then compare the
 * exact file bytes and the list rows. Wake packets are caught on a loopback UDP socket that
 * ZANTRO_BROADCAST points the sender at.
 */
#include "FailingProgram.h"
#include "ComputerUnit.h"
#include "MainUnit.h"

#include "common/ZTListView.h"
#include "platform/Launcher.h"
#include "platform/AppTitle.h"
#include "platform/Paths.h"
#include "platform/ScriptedPrompter.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QHostAddress>
#include <QLineEdit>
#include <QMenu>
#include <QNetworkDatagram>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>
#include <functional>
#include <gtest/gtest.h>

#include "GTestQtWait.h"
#include <memory>

namespace {

// The exact success prompt, CRLF line breaks included, compared whole against what the prompter
// recorded.
const QString kSuccess = "发送开机命令成功！\r\n\r\n*** 计算机必须满足以下条件才支持远程开机功能 ***\r\n"
                         "1. BIOS 必须打开 Wake On Lan\r\n2. 网卡电源管理允许网卡唤醒计算机\r\n";
const QString kNoneToWake = "你还没有选择计算机或选择计算机 MAC 地址都为空！";
const QString kSelectFirst = "请先选择计算机！";

class Wakedesk : public ::testing::Test {
protected:
    // Every test gets fresh data and temp folders through XDG_DATA_HOME and TMPDIR, and no client
    // override, so earlier tests can't leak files or settings. A failed ASSERT here skips the test
    // body.
    void SetUp() override
    {
        ASSERT_TRUE(data.isValid() && tmp.isValid());
        qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
        qputenv("TMPDIR", tmp.path().toLocal8Bit());
        qunsetenv("ZANTRO_RDP_CLIENT");
        platform::setProgramDir(ZANTRO_BIN_DIR);
    }
    void TearDown() override { platform::setProgramDir({}); }

    QString dir() const { return data.path() + "/wakedesk"; }
    QString hostsPath() const { return dir() + "/wakedeskhosts.txt"; }
    QString macsPath() const { return dir() + "/wakedeskmacs.txt"; }

    // The hosts file is always written. A null macs pointer leaves no MAC file at all, which is
    // how the tests model a missing one. A failed ASSERT here returns from this helper only, not
    // from the test.
    void preload(const QByteArray& hosts, const QByteArray* macs)
    {
        QDir().mkpath(dir());
        QFile h(hostsPath());
        ASSERT_TRUE(h.open(QIODevice::WriteOnly));
        h.write(hosts);
        if (macs) {
            QFile m(macsPath());
            ASSERT_TRUE(m.open(QIODevice::WriteOnly));
            m.write(*macs);
        }
    }
    // An unreadable or absent file yields a marker that no expected content equals, so "missing"
    // and "empty" can't be confused in comparisons.
    static QByteArray file(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // The created() check and the exposure wait report failures but let the test go on with the
    // window.
    std::unique_ptr<TfrmMain> open()
    {
        auto w = std::make_unique<TfrmMain>();
        EXPECT_TRUE(w->created());
        w->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        return w;
    }

    // Runs trigger (which opens the computer dialog modally) while work fills
    // the dialog in; a dialog still open afterwards is cancelled.
    void withDialog(TfrmMain& w, const std::function<void(TfrmComputer*)>& work, const std::function<void()>& trigger)
    {
        bool ran = false;
        // The zero-delay timer runs only once the modal dialog's event loop spins inside
        // trigger(), so it sees the dialog already open. The dialog pointer is read at run time
        // because the same dialog object is reused. The result code 2 only closes whatever work
        // left open.
        QTimer::singleShot(0, &w, [&] {
            TfrmComputer* d = w.frmComputer;
            ran = true;
            EXPECT_TRUE(d->isVisible());
            work(d);
            if (d->isVisible())
                d->done(2);
        });
        trigger();
        EXPECT_TRUE(ran) << "the dialog was not shown";
    }

    // Collects one column's text in the list's row order, for comparing against the expected file
    // lines.
    static QStringList rowTexts(TfrmMain& w, int column)
    {
        QStringList out;
        for (QTreeWidgetItem* it : w.lvComputers->rows())
            out << it->text(column);
        return out;
    }

    // Viewport coordinates of a cell's middle. x is the section's position plus half its width: a
    // section at 100 that is 80 wide gives 140. y is the middle of the row's rectangle.
    static QPoint cellCenter(TZTListView* lv, int row, int column)
    {
        QTreeWidgetItem* it = lv->topLevelItem(row);
        const QRect r = lv->visualItemRect(it);
        const int x = lv->header()->sectionViewportPosition(column) + lv->header()->sectionSize(column) / 2;
        return {x, r.center().y()};
    }

    QTemporaryDir data, tmp;
    platform::ScriptedPrompter prompter;
    platform::RecordingLauncher launcher;
};

} // namespace

TEST_F(Wakedesk, FirstStartIsEmptyAndAddingCreatesBothFiles)
{
    auto w = open();
    EXPECT_EQ(w->windowTitle(), QString("Zantro远程桌面"));
    EXPECT_EQ(w->lvComputers->topLevelItemCount(), 0);
    EXPECT_EQ(w->lvComputers->headerItem()->text(0), QString("计算机名"));
    EXPECT_EQ(w->lvComputers->headerItem()->text(1), QString("MAC 地址"));
    EXPECT_EQ(w->lvComputers->headerItem()->text(2), QString("操作项"));
    EXPECT_FALSE(QFile::exists(hostsPath()));

    // Add is clicked inside withDialog, and the queued lambda fills the modal dialog while the
    // click is still in progress.
    withDialog(*w, [&](TfrmComputer* d) {
        EXPECT_EQ(d->windowTitle(), QString("添加计算机"));
        EXPECT_TRUE(d->edtComputer->isEnabled());
        EXPECT_EQ(d->focusWidget(), d->edtComputer);
        QTest::keyClicks(d->edtComputer, "pc-office");
        // The surrounding spaces and the lowercase dashed form are accepted and stored trimmed and
        // uppercased, with the dashes kept.
        QTest::keyClicks(d->edtMac, " aa-bb-cc-dd-ee-ff ");
        QTest::keyClick(d->edtMac, Qt::Key_Return);   // Enter is "确定"
        EXPECT_FALSE(d->isVisible());
    }, [&] { QTest::mouseClick(w->btnAdd, Qt::LeftButton); });

    // Both files are created by the first add, one CRLF-terminated line per computer.
    EXPECT_EQ(file(hostsPath()), QByteArray("pc-office\r\n"));
    EXPECT_EQ(file(macsPath()), QByteArray("AA-BB-CC-DD-EE-FF\r\n"));
    EXPECT_EQ(rowTexts(*w, 0), QStringList({"pc-office"}));
    EXPECT_EQ(rowTexts(*w, 1), QStringList({"AA-BB-CC-DD-EE-FF"}));
    EXPECT_EQ(rowTexts(*w, 2), QStringList({"登录"}));
    EXPECT_TRUE(prompter.prompts.isEmpty());

    // The dialog is reused and starts empty again.
    withDialog(*w, [&](TfrmComputer* d) {
        EXPECT_EQ(d->edtComputer->text(), QString());
        EXPECT_EQ(d->edtMac->text(), QString());
        QTest::keyClicks(d->edtComputer, "lab-01");
        QTest::mouseClick(d->btnOK, Qt::LeftButton);
    }, [&] { QTest::mouseClick(w->btnAdd, Qt::LeftButton); });
    EXPECT_EQ(file(hostsPath()), QByteArray("pc-office\r\nlab-01\r\n"));
    // An empty MAC is still written as an empty line, so the two files keep the same line count.
    EXPECT_EQ(file(macsPath()), QByteArray("AA-BB-CC-DD-EE-FF\r\n\r\n"));
}

TEST_F(Wakedesk, RefusedInputKeepsTheDialogOpenAndSavesNothing)
{
    const QString invalid = "MAC 地址不合法！";
    const QString separator = "MAC 地址不合法,请使用 “:” 作为分隔符！";
    struct Case {
        const char* name;
        const char* mac;
        QString message;
        bool hadOwner;
    };
    // Dots get the separator message. Missing separators, the broadcast address (in any case), all
    // zeros and too few groups all get the plain invalid message. Only the empty-name prompt has
    // an owner window.
    const Case cases[] = {
        {"", "00:1A:2B:3C:4D:5E", "计算机不能为空！", true},
        {"pc", "AA.BB.CC.DD.EE.FF", separator, false},
        {"pc", "AABBCCDDEEFF", invalid, false},
        {"pc", "ff-ff-ff-ff-ff-ff", invalid, false},
        {"pc", "FF:FF:FF:FF:FF:FF", invalid, false},
        {"pc", "00:00:00:00:00:00", invalid, false},
        {"pc", "00:1A:2B", invalid, false},
    };
    auto w = open();
    for (const Case& c : cases) {
        // Cleared per case, so the size check below counts only this case's prompt.
        prompter.clear();
        withDialog(*w, [&](TfrmComputer* d) {
            QTest::keyClicks(d->edtComputer, c.name);
            QTest::keyClicks(d->edtMac, c.mac);
            QTest::mouseClick(d->btnOK, Qt::LeftButton);
            EXPECT_TRUE(d->isVisible()) << c.mac;
            EXPECT_EQ(d->edtMac->text(), QString(c.mac));   // values kept
            if (QString(c.name).isEmpty()) {
                EXPECT_EQ(d->focusWidget(), d->edtComputer);
            }
            // Cancelling after each refusal means no case ever saves, so the files are never
            // created.
            QTest::keyClick(d->edtMac, Qt::Key_Escape);    // Escape is "取消"
            EXPECT_FALSE(d->isVisible());
        }, [&] { QTest::mouseClick(w->btnAdd, Qt::LeftButton); });
        ASSERT_EQ(prompter.prompts.size(), 1) << c.mac;
        EXPECT_EQ(prompter.last().text, c.message);
        EXPECT_EQ(prompter.last().caption, QString("提示"));
        EXPECT_EQ(prompter.last().icon, platform::MsgIcon::Information);
        EXPECT_EQ(prompter.last().hadOwner, c.hadOwner);
    }
    EXPECT_FALSE(QFile::exists(hostsPath()));
    EXPECT_FALSE(QFile::exists(macsPath()));
    EXPECT_EQ(w->lvComputers->topLevelItemCount(), 0);
    EXPECT_TRUE(w->computers.isEmpty());
}

TEST_F(Wakedesk, EditKeepsTheNameAndReplacesOnlyTheMac)
{
    const QByteArray macs("00:11:22:33:44:55\r\n00:11:22:33:44:66\r\n");
    preload("alpha\r\nbeta\r\n", &macs);
    auto w = open();

    QTest::mouseClick(w->btnEdit, Qt::LeftButton);
    // With no current row, Edit only prompts. The exact one-entry list shows no dialog was opened.
    ASSERT_EQ(prompter.texts(), QStringList({kSelectFirst}));
    EXPECT_EQ(prompter.last().caption, QString("提示"));

    w->lvComputers->setCurrentItem(w->lvComputers->topLevelItem(1));
    withDialog(*w, [&](TfrmComputer* d) {
        EXPECT_EQ(d->windowTitle(), QString("修改计算机"));
        EXPECT_EQ(d->edtComputer->text(), QString("beta"));
        EXPECT_FALSE(d->edtComputer->isEnabled());
        EXPECT_EQ(d->edtMac->text(), QString("00:11:22:33:44:66"));
        EXPECT_EQ(d->focusWidget(), d->edtMac);
        d->edtMac->clear();
        QTest::keyClicks(d->edtMac, "0a-0b-0c-0d-0e-0f");
        QTest::mouseClick(d->btnOK, Qt::LeftButton);
    }, [&] { QTest::mouseClick(w->btnEdit, Qt::LeftButton); });
    EXPECT_EQ(file(hostsPath()), QByteArray("alpha\r\nbeta\r\n"));
    // Only the edited row's MAC line changes, and the new value is uppercased. The hosts file is
    // rewritten unchanged.
    EXPECT_EQ(file(macsPath()), QByteArray("00:11:22:33:44:55\r\n0A-0B-0C-0D-0E-0F\r\n"));
    EXPECT_EQ(rowTexts(*w, 1), QStringList({"00:11:22:33:44:55", "0A-0B-0C-0D-0E-0F"}));

    // A double-click on a row edits it too; cancelling changes nothing.
    w->lvComputers->setCurrentItem(w->lvComputers->topLevelItem(0));
    withDialog(*w, [&](TfrmComputer* d) {
        EXPECT_EQ(d->edtComputer->text(), QString("alpha"));
        d->edtMac->clear();
        QTest::mouseClick(d->btnCancel, Qt::LeftButton);
    }, [&] {
        // A single click first makes the press land on row 0, then the double-click opens the
        // editor for it.
        const QPoint at = cellCenter(w->lvComputers, 0, 0);
        QTest::mouseClick(w->lvComputers->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(w->lvComputers->viewport(), Qt::LeftButton, {}, at);
    });
    // Cancelling after clearing the field leaves the file as it was.
    EXPECT_EQ(file(macsPath()), QByteArray("00:11:22:33:44:55\r\n0A-0B-0C-0D-0E-0F\r\n"));
}

TEST_F(Wakedesk, DeleteAsksAndRemovesOnlyTheSelectedRow)
{
    const QByteArray macs("00:11:22:33:44:01\r\n\r\n00:11:22:33:44:03\r\n");
    preload("one\r\ntwo\r\nthree\r\n", &macs);
    auto w = open();

    QTest::mouseClick(w->btnDel, Qt::LeftButton);
    EXPECT_EQ(prompter.texts(), QStringList({kSelectFirst}));

    // Check marks play no part: row 2 is checked, row 1 selected.
    w->lvComputers->topLevelItem(2)->setCheckState(0, Qt::Checked);
    w->lvComputers->setCurrentItem(w->lvComputers->topLevelItem(1));
    prompter.clear();
    // The first prompt is answered No, so nothing is removed. Yes is queued again before the
    // second click.
    prompter.answer(platform::mrNo);
    QTest::mouseClick(w->btnDel, Qt::LeftButton);
    ASSERT_EQ(prompter.prompts.size(), 1);
    EXPECT_EQ(prompter.last().text, QString("你真的要删除吗？"));
    EXPECT_EQ(prompter.last().caption, QString("询问"));
    EXPECT_EQ(prompter.last().buttons, platform::MsgButtons::YesNo);
    EXPECT_EQ(prompter.last().icon, platform::MsgIcon::Question);
    EXPECT_EQ(w->lvComputers->topLevelItemCount(), 3);
    EXPECT_EQ(file(hostsPath()), QByteArray("one\r\ntwo\r\nthree\r\n"));

    prompter.answer(platform::mrYes);
    QTest::mouseClick(w->btnDel, Qt::LeftButton);
    EXPECT_EQ(rowTexts(*w, 0), QStringList({"one", "three"}));
    EXPECT_EQ(file(hostsPath()), QByteArray("one\r\nthree\r\n"));
    EXPECT_EQ(file(macsPath()), QByteArray("00:11:22:33:44:01\r\n00:11:22:33:44:03\r\n"));
}

TEST_F(Wakedesk, PowerWakesCheckedComputersWithMacsInListOrder)
{
    QUdpSocket rx;
    ASSERT_TRUE(rx.bind(QHostAddress::LocalHost, 0));
    // Points the sender at the loopback socket bound to a free port, so no real broadcast leaves
    // the machine.
    qputenv("ZANTRO_BROADCAST", "127.0.0.1:" + QByteArray::number(rx.localPort()));
    const QByteArray macs("00:1A:2B:3C:4D:01\r\n\r\n00-1A-2B-3C-4D-03\r\n00:1A:2B:3C:4D:04\r\n");
    preload("a\r\nb\r\nc\r\nd\r\n", &macs);
    auto w = open();

    QTest::mouseClick(w->btnPower, Qt::LeftButton);
    ASSERT_EQ(prompter.texts(), QStringList({kNoneToWake}));
    EXPECT_EQ(prompter.last().caption, QString("提示"));

    // Only the computer without a MAC checked: still nothing to wake.
    w->lvComputers->topLevelItem(1)->setCheckState(0, Qt::Checked);
    prompter.clear();
    QTest::mouseClick(w->btnPower, Qt::LeftButton);
    EXPECT_EQ(prompter.texts(), QStringList({kNoneToWake}));

    w->miSelectAll->trigger();
    // Select-all checks a, b, c and d, and d is then unchecked. b has no MAC, so only a and c
    // should be woken, and c's dashed MAC must be accepted too.
    w->lvComputers->topLevelItem(3)->setCheckState(0, Qt::Unchecked);
    prompter.clear();
    QTest::mouseClick(w->btnPower, Qt::LeftButton);
    ASSERT_EQ(prompter.texts(), QStringList({kSuccess}));
    EXPECT_EQ(prompter.last().caption, QString("信息"));
    EXPECT_EQ(prompter.last().icon, platform::MsgIcon::Information);

    // Each packet should be 102 bytes, 6 bytes then the MAC 16 times (6 + 16 × 6). Its last byte
    // is therefore the MAC's last octet, so [0x01, 0x03] shows a and then c, in list order.
    QList<quint8> lastBytes;
    // pendingDatagramSize() is -1 while nothing has arrived. The 100 ms wait after the first
    // packet lets the second one in.
    QTRY_VERIFY_WITH_TIMEOUT(rx.pendingDatagramSize() >= 0, 5000);
    QTest::qWait(100);
    while (rx.hasPendingDatagrams()) {
        const QByteArray d = rx.receiveDatagram().data();
        EXPECT_EQ(d.size(), 102);
        lastBytes << quint8(d.back());
    }
    EXPECT_EQ(lastBytes, QList<quint8>({0x01, 0x03}));
}

TEST_F(Wakedesk, UnreadableMacStopsThePowerRunWithItsError)
{
    QUdpSocket rx;
    ASSERT_TRUE(rx.bind(QHostAddress::LocalHost, 0));
    qputenv("ZANTRO_BROADCAST", "127.0.0.1:" + QByteArray::number(rx.localPort()));
    // A hand-edited MAC file: the middle entry is cut short.
    const QByteArray macs("00:1A:2B:3C:4D:01\r\n00:1A:2B\r\n00:1A:2B:3C:4D:03\r\n");
    preload("a\r\nb\r\nc\r\n", &macs);
    auto w = open();
    w->miSelectAll->trigger();
    QTest::mouseClick(w->btnPower, Qt::LeftButton);
    // Only the error prompt appears, with no success message after it.
    ASSERT_EQ(prompter.texts(), QStringList({"MAC Address too short"}));
    EXPECT_EQ(prompter.last().icon, platform::MsgIcon::Error);

    QTRY_VERIFY_WITH_TIMEOUT(rx.hasPendingDatagrams(), 5000);
    QTest::qWait(100);
    QList<quint8> lastBytes;
    while (rx.hasPendingDatagrams())
        lastBytes << quint8(rx.receiveDatagram().data().back());
    // a's packet was already sent when b's MAC failed, and c is never reached.
    EXPECT_EQ(lastBytes, QList<quint8>({0x01}));   // computers after the bad one are not woken
}

TEST_F(Wakedesk, MissingOrShortMacFileMeansEmptyMacsAndKeepsEveryHost)
{
    // The first round runs with no MAC file at all, the second with a MAC file holding one line
    // for three hosts. The folder is removed each round so the rounds don't share state.
    for (bool missing : {true, false}) {
        QDir(dir()).removeRecursively();
        const QByteArray shortMacs("00:1A:2B:3C:4D:5E\r\n");
        preload("h1\r\nh2\r\nh3\r\n", missing ? nullptr : &shortMacs);
        auto w = open();
        EXPECT_EQ(rowTexts(*w, 0), QStringList({"h1", "h2", "h3"}));
        EXPECT_EQ(rowTexts(*w, 1), QStringList({missing ? "" : "00:1A:2B:3C:4D:5E", "", ""}));

        withDialog(*w, [&](TfrmComputer* d) {
            QTest::keyClicks(d->edtComputer, "h4");
            QTest::keyClicks(d->edtMac, "00:1a:2b:3c:4d:04");
            QTest::mouseClick(d->btnOK, Qt::LeftButton);
        }, [&] { QTest::mouseClick(w->btnAdd, Qt::LeftButton); });
        EXPECT_EQ(file(hostsPath()), QByteArray("h1\r\nh2\r\nh3\r\nh4\r\n"));
        // Saving pads the MAC file with empty lines up to the host count before the new entry. In
        // the short case the file becomes the old first line, two empty lines for h2 and h3, then
        // the new uppercased MAC.
        EXPECT_EQ(file(macsPath()), QByteArray(missing ? "" : "00:1A:2B:3C:4D:5E") + "\r\n\r\n\r\n00:1A:2B:3C:4D:04\r\n");
    }
}

TEST_F(Wakedesk, ClickOnLoginCellOpensRemoteDesktopToThatComputer)
{
    preload("pc-a\r\npc-b\r\n", nullptr);
    auto w = open();
    TZTListView* lv = w->lvComputers;

    QTest::mouseClick(lv->viewport(), Qt::LeftButton, {}, cellCenter(lv, 1, TfrmMain::colName));
    QTest::mouseClick(lv->viewport(), Qt::LeftButton, {}, cellCenter(lv, 1, TfrmMain::colMac));
    EXPECT_TRUE(launcher.starts.isEmpty());

    // Only the action column launches. The clicks on the name and MAC cells above must start
    // nothing.
    QTest::mouseClick(lv->viewport(), Qt::LeftButton, {}, cellCenter(lv, 1, TfrmMain::colAction));
    ASSERT_EQ(launcher.starts.size(), 1);
    const QString rdpFile = platform::tempDir() + "zantro.rdp";
    EXPECT_EQ(launcher.starts[0].program, QString("xfreerdp"));
    EXPECT_EQ(launcher.starts[0].args, QStringList({rdpFile, "/admin"}));
    // The written RDP file names the clicked row's host, and no $HOST placeholder is left in it.
    EXPECT_TRUE(file(rdpFile).contains("full address:s:pc-b\r\n"));
    EXPECT_FALSE(file(rdpFile).contains("$HOST"));
    EXPECT_TRUE(prompter.prompts.isEmpty());
}

TEST_F(Wakedesk, ARemoteDesktopClientThatFailsIsNamedWithItsError)
{
    preload("pc-a\r\n", nullptr);
    auto w = open();
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Zantro远程桌面"));
    EXPECT_EQ(platform::applicationTitle(), QStringLiteral("Zantro远程桌面"));
    TZTListView* lv = w->lvComputers;
    // The real launcher with a client that exits at once with an error.
    platform::Launcher::install(nullptr);
    const QString client = tmp.filePath("rdp-client");
    // Writes a program that fails with this message and exit code 2, which the error prompt must
    // quote along with the client's name.
    ASSERT_TRUE(WriteFailingProgram(client, "cannot resolve pc-a", 2));
    qputenv("ZANTRO_RDP_CLIENT", client.toLocal8Bit());
    QTest::mouseClick(lv->viewport(), Qt::LeftButton, {}, cellCenter(lv, 0, TfrmMain::colAction));
    qunsetenv("ZANTRO_RDP_CLIENT");
    platform::Launcher::install(&launcher);
    ASSERT_EQ(prompter.prompts.size(), 1);
    EXPECT_EQ(prompter.last().icon, platform::MsgIcon::Error);
    EXPECT_TRUE(prompter.last().text.contains(QStringLiteral("rdp-client"))) << prompter.last().text.toStdString();
    EXPECT_TRUE(prompter.last().text.contains(QStringLiteral("cannot resolve pc-a"))) << prompter.last().text.toStdString();
}

TEST_F(Wakedesk, LoginColumnLooksAndFeelsLikeALink)
{
    preload("pc-a\r\n", nullptr);
    auto w = open();
    TZTListView* lv = w->lvComputers;
    QTreeWidgetItem* row = lv->topLevelItem(0);
    // Asks the list directly for the style a cell would be drawn with, instead of inspecting
    // pixels.
    const TZTListView::CellStyle link = lv->OnCustomDrawSubItem(row, TfrmMain::colAction);
    EXPECT_EQ(link.color, QColor(Qt::blue));
    EXPECT_TRUE(link.underline);
    for (int c : {TfrmMain::colName, TfrmMain::colMac}) {
        const TZTListView::CellStyle plain = lv->OnCustomDrawSubItem(row, c);
        EXPECT_EQ(plain.color, QColor(Qt::black));
        EXPECT_FALSE(plain.underline);
    }
    QTest::mouseMove(lv->viewport(), cellCenter(lv, 0, TfrmMain::colAction));
    // QTRY_COMPARE polls, because the cursor changes only once the move event has been handled.
    QTRY_COMPARE(lv->viewport()->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseMove(lv->viewport(), cellCenter(lv, 0, TfrmMain::colName));
    QTRY_COMPARE(lv->viewport()->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(Wakedesk, ContextMenuChecksAndUnchecksEveryRow)
{
    preload("a\r\nb\r\nc\r\n", nullptr);
    auto w = open();
    TZTListView* lv = w->lvComputers;
    EXPECT_EQ(w->miSelectAll->text(), QString("选择全部计算机"));
    EXPECT_EQ(w->MenuItem2->text(), QString("取消选择"));

    QTest::mouseClick(lv->viewport(), Qt::RightButton, {}, cellCenter(lv, 0, TfrmMain::colMac));
    QTRY_VERIFY(w->pmComputers->isVisible());
    w->miSelectAll->trigger();
    // The popup is hidden so it doesn't stay open while the rest of the test runs.
    w->pmComputers->hide();
    EXPECT_EQ(lv->checkedRows().size(), 3);
    w->MenuItem2->trigger();
    EXPECT_TRUE(lv->checkedRows().isEmpty());
}

TEST_F(Wakedesk, ExitButtonClosesTheWindow)
{
    auto w = open();
    EXPECT_EQ(w->Button6->text(), QString("退出"));
    QTest::mouseClick(w->Button6, Qt::LeftButton);
    EXPECT_FALSE(w->isVisible());
}

TEST_F(Wakedesk, FilesReadWithByteOrderMarkAreWrittenBackSo)
{
    const QByteArray macs("\xEF\xBB\xBF" "00:1A:2B:3C:4D:5E\r\n");
    preload("\xEF\xBB\xBF" "电脑一\r\n", &macs);
    auto w = open();
    EXPECT_EQ(rowTexts(*w, 0), QStringList({"电脑一"}));
    w->lvComputers->setCurrentItem(w->lvComputers->topLevelItem(0));
    withDialog(*w, [&](TfrmComputer* d) {
        d->edtMac->clear();
        QTest::mouseClick(d->btnOK, Qt::LeftButton);
    }, [&] { QTest::mouseClick(w->btnEdit, Qt::LeftButton); });
    EXPECT_EQ(file(hostsPath()), QByteArray("\xEF\xBB\xBF") + QString("电脑一\r\n").toUtf8());
    // Keeping the byte order mark on the MAC file still writes it when the only entry is now
    // empty: the mark, then an empty CRLF line.
    EXPECT_EQ(file(macsPath()), QByteArray("\xEF\xBB\xBF\r\n"));
}

TEST_F(Wakedesk, DataFolderThatCannotBeCreatedStopsTheStart)
{
    // A plain file where the data folder's parent should be.
    const QString blocker = data.filePath("blocked");
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // A plain file in the place of the data folder, so the wakedesk folder under it can't be
    // created. The window is only constructed, never shown, and created() reports the failure with
    // createError() naming the path.
    qputenv("XDG_DATA_HOME", blocker.toLocal8Bit());
    TfrmMain w;
    EXPECT_FALSE(w.created());
    EXPECT_TRUE(w.createError().contains(blocker + "/wakedesk")) << w.createError().toStdString();
}

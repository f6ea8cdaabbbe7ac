// The file-transfer window over the engine against the scripted server:
// both lists fill, a download from the remote list lands in the local
// folder, the history shows it, and a refused server leaves only close.

#include "FtTestUtil.h"

#include "syncview/filetransfer/FileTransferWindow.h"

#include "platform/ScriptedPrompter.h"

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace {

QTreeWidgetItem* Find(QTreeWidget* list, const QString& text)
{
    auto items = list->findItems(text, Qt::MatchExactly, 0);
    return items.isEmpty() ? nullptr : items.first();
}

// A press first: the view opens what was pressed.
void DoubleClick(QTreeWidget* list, const QString& text)
{
    QPoint at = list->visualItemRect(Find(list, text)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
}

} // namespace

TEST(FtWindow, BrowseBothSidesDownloadAndUpload)
{
    FtRig rig;
    WriteFile(rig.remote.filePath("share/report.txt"), "remote report");
    WriteFile(rig.local.filePath("mine.txt"), "local file");
    ASSERT_TRUE(rig.Start(false));
    FileTransferWindow w(rig.ft, "scripted");
    w.ListLocal(rig.local.path());
    w.show();
    auto* remote = w.findChild<QTreeWidget*>("lvRemote");
    auto* local = w.findChild<QTreeWidget*>("lvLocal");
    ASSERT_TRUE(remote && local);
    EXPECT_TRUE(w.windowTitle().contains("File Transfer with < scripted>"));
    auto* history = w.findChild<QComboBox*>("cbHistory");
    // The window asks for access itself a second after it opens.
    ASSERT_TRUE(WaitUntil([&] { return history->currentText().endsWith(" Connected...") && !rig.ft->Busy(); }));
    ASSERT_TRUE(Find(remote, "[ C: ]"));
    EXPECT_EQ(w.findChild<QComboBox*>("cbRemoteDrive")->count(), 5);
    EXPECT_TRUE(Find(local, "mine.txt"));

    DoubleClick(remote, "[ C: ]");
    ASSERT_TRUE(WaitUntil([&] { return Find(remote, "[ share ]") != nullptr; }, 3000))
        << w.RemoteDir().toStdString() << " " << remote->topLevelItemCount() << " " << history->currentText().toStdString()
        << " " << w.findChild<QLabel*>("lblRemoteStatus")->text().toStdString();
    EXPECT_EQ(w.RemoteDir(), "C:\\");
    DoubleClick(remote, "[ share ]");
    ASSERT_TRUE(WaitUntil([&] { return Find(remote, "report.txt") != nullptr; }));
    EXPECT_EQ(w.RemoteDir(), "C:\\share\\");

    Find(remote, "report.txt")->setSelected(true);
    QTest::mouseClick(w.findChild<QPushButton*>("btnReceive"), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return Find(local, "report.txt") != nullptr; }));
    EXPECT_EQ(ReadFile(rig.local.filePath("report.txt")), "remote report");
    ASSERT_TRUE(WaitUntil([&] { return history->currentText().endsWith("Transfer completed"); }));
    EXPECT_TRUE(history->currentText().startsWith(" > "));

    // Upload back; the question for the row that exists is answered "No
    // for all": the rows queued before it still go.
    WriteFile(rig.local.filePath("report.txt"), "changed locally");
    platform::ScriptedPrompter prompter;
    prompter.answerChoice(3);   // "No for all"
    local->clearSelection();
    Find(local, "report.txt")->setSelected(true);
    Find(local, "mine.txt")->setSelected(true);
    QTest::mouseClick(w.findChild<QPushButton*>("btnSend"), Qt::LeftButton);
    ASSERT_EQ(prompter.prompts.size(), 1);
    EXPECT_EQ(prompter.last().kind, platform::PromptKind::Choice);
    EXPECT_EQ(prompter.last().caption, "File Transfer Warning");
    EXPECT_EQ(prompter.last().choices, QStringList({"Yes", "Yes for All", "No", "No for all"}));
    ASSERT_TRUE(WaitUntil([&] { return Find(remote, "mine.txt") != nullptr; }));
    EXPECT_EQ(ReadFile(rig.remote.filePath("share/mine.txt")), "local file");
    EXPECT_EQ(ReadFile(rig.remote.filePath("share/report.txt")), "remote report");

    prompter.answerChoice(1);   // "Yes for All"
    ASSERT_TRUE(WaitUntil([&] { return !rig.ft->Busy(); }));
    Find(local, "report.txt")->setSelected(true);      // the local list was listed again
    QTest::mouseClick(w.findChild<QPushButton*>("btnSend"), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(rig.remote.filePath("share/report.txt")) == "changed locally"; }));

    // Focus on the remote list turns the command buttons to the remote side.
    remote->setFocus();
    QApplication::processEvents();
    EXPECT_EQ(w.findChild<QPushButton*>("btnDelete")->text(), "删除 ->");
    prompter.answerInput(QStringLiteral(" made "));
    prompter.answerInput(QStringLiteral("made"));
    QTest::mouseClick(w.findChild<QPushButton*>("btnNewFolder"), Qt::LeftButton);
    ASSERT_TRUE(WaitUntil([&] { return Find(remote, "[ made ]") != nullptr; }));
    // The same name again sends nothing.
    int commands = rig.server->count(ft::Command);
    QTest::mouseClick(w.findChild<QPushButton*>("btnNewFolder"), Qt::LeftButton);
    EXPECT_TRUE(history->currentText().endsWith("a file or folder of that name already exists."));
    EXPECT_EQ(rig.server->count(ft::Command), commands);
}

TEST(FtWindow, HeaderClicksSortBySizeFirstDescending)
{
    FtRig rig;
    WriteFile(rig.local.filePath("b"), QByteArray(3000, 'x'));
    WriteFile(rig.local.filePath("a"), QByteArray(10, 'x'));
    WriteFile(rig.local.filePath("c"), QByteArray(2000000, 'x'));
    ASSERT_TRUE(rig.Start(false));
    FileTransferWindow w(rig.ft, "scripted");
    w.ListLocal(rig.local.path());
    auto* local = w.findChild<QTreeWidget*>("lvLocal");
    auto names = [&] {
        QStringList out;
        for (int i = 0; i < local->topLevelItemCount(); ++i)
            if (local->topLevelItem(i)->text(0) != "[ .. ]")
                out << local->topLevelItem(i)->text(0);
        return out;
    };
    w.show();
    auto click = [&](int col) {
        QHeaderView* h = local->header();
        QTest::mouseClick(h->viewport(), Qt::LeftButton, {},
                          QPoint(h->sectionViewportPosition(col) + h->sectionSize(col) / 2, h->height() / 2));
    };
    click(1);
    EXPECT_EQ(names(), QStringList({"c", "b", "a"}));
    click(1);
    EXPECT_EQ(names(), QStringList({"a", "b", "c"}));
    click(0);
    EXPECT_EQ(names(), QStringList({"c", "b", "a"}));
}

TEST(FtWindow, RefusedAccessLeavesOnlyCloseAndMinimise)
{
    FtRig rig;
    rig.server->refuseAccess = true;
    ASSERT_TRUE(rig.Start(false));
    FileTransferWindow w(rig.ft, "scripted");
    w.show();
    auto* path = w.findChild<QLineEdit*>("edRemotePath");
    ASSERT_TRUE(WaitUntil([&] { return path->text().contains("WARNING"); }));
    EXPECT_FALSE(w.findChild<QPushButton*>("btnSend")->isVisible());
    EXPECT_FALSE(w.findChild<QPushButton*>("btnReceive")->isVisible());
    EXPECT_FALSE(w.findChild<QTreeWidget*>("lvRemote")->isEnabled());
    EXPECT_TRUE(w.findChild<QPushButton*>("btnClose")->isEnabled());
    EXPECT_TRUE(w.findChild<QPushButton*>("btnMinimize")->isVisible());
}

// While the window is in front the session sends no update requests, keys
// or pointer events; minimising or closing it lets go, and the screen is
// asked for again at once.
TEST(FtWindow, InFrontHoldsTheScreenTrafficAndLettingGoResumesIt)
{
    FtRig rig;
    ASSERT_TRUE(rig.Start());
    auto* w = new FileTransferWindow(rig.ft, "scripted");
    w->setAttribute(Qt::WA_DeleteOnClose);
    w->show();
    FtServer& srv = *rig.server;

    // Posts screen traffic, then a folder request; once the server has the
    // request, anything posted before it has arrived too.
    auto postAndSync = [&] {
        rig.session->PostUpdateRequest(true);
        rig.session->PostKey(0x61, true);
        rig.session->PostKey(0x61, false);
        rig.session->PostPointer(3, 4, 0);
        return rig.List(QStringLiteral("C:\\"));
    };
    struct Counts {
        int requests, keys, pointers;
    };
    auto counts = [&] { return Counts{srv.updateRequests.load(), srv.keyEvents.load(), srv.pointerEvents.load()}; };

    ASSERT_TRUE(rig.ft->IsExclusive());
    Counts before = counts();
    ASSERT_TRUE(postAndSync());
    Counts held = counts();
    EXPECT_EQ(held.requests, before.requests);
    EXPECT_EQ(held.keys, before.keys);
    EXPECT_EQ(held.pointers, before.pointers);

    // Minimised: the screen comes back by itself, input goes out again.
    w->showMinimized();
    ASSERT_TRUE(WaitUntil([&] { return !rig.ft->IsExclusive(); }, 3000));
    ASSERT_TRUE(WaitUntil([&] { return srv.updateRequests.load() == held.requests + 1; }, 3000));
    ASSERT_TRUE(postAndSync());
    EXPECT_EQ(srv.updateRequests.load(), held.requests + 2);
    EXPECT_EQ(srv.keyEvents.load(), held.keys + 2);
    EXPECT_EQ(srv.pointerEvents.load(), held.pointers + 1);

    // In front again, then closed.
    w->showNormal();
    ASSERT_TRUE(WaitUntil([&] { return rig.ft->IsExclusive(); }, 3000));
    held = counts();
    ASSERT_TRUE(postAndSync());
    EXPECT_EQ(srv.updateRequests.load(), held.requests);
    w->close();
    ASSERT_TRUE(WaitUntil([&] { return srv.updateRequests.load() == held.requests + 1; }, 3000));
}

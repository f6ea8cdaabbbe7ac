// What the record and user dialogs make of odd replies: wrong types, missing
// members, huge numbers. They may refuse or fall back, never crash or hang.

#include "FakeContext.h"
#include "ModalDriver.h"
#include "ReplyFixture.h"

#include "cumulodesk/ConsoleCommands.h"
#include "cumulodesk/SystemSetUnit.h"
#include "cumulodesk/UMUnit.h"
#include "cumulodesk/VMUnit.h"
#include "platform/ScriptedPrompter.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <gtest/gtest.h>

namespace {

TEST(RecordReplies, CapabilityCheckOfTheSimpleCreateDialog)
{
    const struct {
        const char* body;
        // When true, the check's reply is unusable and the dialog ends by itself, so the driver
        // never clicks Cancel and the maxima are not compared.
        bool closes;      // no usable reply: the dialog ends by itself
        int cpuMax;
        int memMax;
    } cases[] = {
        {R"({"error":"0","data":{"vmsip":"h","hostDetails":{"cpus":[1,2,3,4],"memorySize":8192}}})", false, 4, 8192},
        {R"({"error":"0","data":{"vmsip":"h","hostDetails":{"cpus":"4","memorySize":"8192"}}})", false, 1, 128},
        {R"({"error":"0","data":{"vmsip":"h","hostDetails":{"cpus":[],"memorySize":-5}}})", false, 1, 128},
        {R"({"error":"0","data":{"vmsip":"h","hostDetails":{"cpus":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"memorySize":1e12}}})", false, 100, 128},
        {R"({"error":"0","data":"busy"})", false, 1, 128},
        {R"({"error":"0"})", false, 1, 128},
        {R"({"error":"7","errordesc":"no room"})", true, 0, 0},
        {R"(not json)", true, 0, 0},
        {R"([1,2,3])", true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        platform::ScriptedPrompter prompter;
        ReplyFixture peer;
        peer.reply(QStringLiteral("cancreatevm"), c.body);
        FakeContext ctx(peer.host());
        ConsoleCommands cmds;
        TfrmVM dlg(ctx, cmds.vboxProgress(ctx));
        int cpuMax = 0, memMax = 0;
        // The driver acts only once Cancel is enabled, that is once the check's reply has been
        // handled, and gives up after 3000 ms.
        WhenShown<TfrmVM>([&](TfrmVM& d) {
            cpuMax = d.edtCPU->maximum();
            memMax = d.edtMem->maximum();
            QTest::mouseClick(d.btnCancel, Qt::LeftButton);
        }, [](TfrmVM& d) { return d.btnCancel->isEnabled(); }, 3000);
        EXPECT_EQ(dlg.ShowVMDialog(std::nullopt, QStringLiteral("createvm")), QDialog::Rejected);
        // StopDrivers is expected to report the one driver still waiting when the dialog closed on
        // its own, and none when the driver ran.
        EXPECT_EQ(StopDrivers(), c.closes ? 1 : 0);
        if (!c.closes) {
            EXPECT_EQ(cpuMax, c.cpuMax);
            EXPECT_EQ(memMax, c.memMax);
        }
        // Exactly one request, the capability check, whatever the reply.
        EXPECT_EQ(peer.requests.size(), 1);
    }
}

TEST(RecordReplies, UserListTakesOnlyWhatItCanRead)
{
    const struct {
        const char* body;
        QStringList users;
    } cases[] = {
        {R"({"error":"0","data":[{"user":"admin","vmid":""},{"user":"u1","vmid":"1,,2,"}]})", {"admin", "u1"}},
        {R"({"error":"0","data":[{"user":"x","vmid":7},{"vmid":"1"},"y",null,{"user":""},{"user":5}]})", {"x"}},
        {R"({"error":"0","data":{"user":"admin"}})", {}},
        {R"({"error":"0","data":"admin"})", {}},
        {R"({"error":"1002","errordesc":"gone"})", {}},
        {R"({"error":"0","data":[{"user":"a"},{"user":"a"}]})", {"a", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        platform::ScriptedPrompter prompter;
        ReplyFixture peer;
        peer.reply(QStringLiteral("getusers"), c.body);
        FakeContext ctx(peer.host());
        TfrmUM um(ctx);
        um.LoadUsers();
        QStringList users;
        for (int i = 0; i < um.lvUsers->count(); ++i)
            users << um.lvUsers->item(i)->text();
        EXPECT_EQ(users, c.users);
    }
    // Granted ids are split at "," with the empty pieces dropped.
    platform::ScriptedPrompter prompter;
    ReplyFixture peer;
    peer.reply(QStringLiteral("getusers"), R"({"error":"0","data":[{"user":"u1","vmid":",1,,2,"}]})");
    FakeContext ctx(peer.host());
    TfrmUM um(ctx);
    um.LoadUsers();
    ASSERT_EQ(um.lvUsers->count(), 1);
    // Leading, doubled and trailing commas leave no empty ids.
    EXPECT_EQ(um.lvUsers->item(0)->data(Qt::UserRole).toStringList(), (QStringList{"1", "2"}));
}

TEST(RecordReplies, SystemSettingsShowOnlyAFolderText)
{
    const struct {
        const char* body;
        const char* shown;
    } cases[] = {
        {R"({"error":"0","data":{"defaultMachineFolder":"D:\\VMs"}})", "D:\\VMs"},
        {R"({"error":"0","data":{"defaultMachineFolder":42}})", ""},
        {R"({"error":"0","data":["D:\\VMs"]})", ""},
        {R"({"error":"9001","data":{"defaultMachineFolder":"D:\\VMs"}})", ""},
        {R"({"error":"5","errordesc":"no"})", ""},
        {R"({)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        platform::ScriptedPrompter prompter;
        ReplyFixture peer;
        peer.reply(QStringLiteral("InfoVMpath"), c.body);
        // A "SetVMpath" that the server did not take leaves the edit as it was.
        peer.reply(QStringLiteral("GetVMpath"), R"({"error":"0","data":[{"path":"E:","type":0}]})");
        peer.reply(QStringLiteral("SetVMpath"), R"({"error":"9001"})");
        FakeContext ctx(peer.host());
        TfrmSystemSetings dlg(ctx);
        EXPECT_EQ(dlg.LE_vmLoc->text(), QString::fromUtf8(c.shown));
        bool picked = false;
        WhenShown<TfrmDirectoryTreeSelector>([&](TfrmDirectoryTreeSelector& p) { picked = PickInTree(p, {"E:"}); },
                                             [](TfrmDirectoryTreeSelector& p) {
                                                 // The driver waits until the tree has its top-level
                                                 // entries and the server path request has finished,
                                                 // so the pick finds "E:".
                                                 return p.tree()->topLevelItemCount() > 0 && !p.isGetingServerPath;
                                             });
        // The button opens the tree selector; the pick leads to a SetVMpath call that the server
        // answers with an error.
        QTest::mouseClick(dlg.SpeedButton1, Qt::LeftButton);
        EXPECT_TRUE(picked);
        EXPECT_EQ(StopDrivers(), 0); // also frees the driver, which has no parent
        // SetVMpath is the last request sent, and the refused reply leaves the edit as the first
        // reply set it.
        EXPECT_EQ(peer.requests.last().method, QStringLiteral("SetVMpath"));
        EXPECT_EQ(dlg.LE_vmLoc->text(), QString::fromUtf8(c.shown));
    }
}

TEST(RecordReplies, DeleteWithoutAProgressIdEndsThere)
{
    // None of these replies holds a string progress id; the last has a number there.
    for (const char* body : {R"({"error":"0","data":{}})", R"({"error":"0","data":"x"})",
                             R"({"error":"0","data":{"progress":12}})"}) {
        SCOPED_TRACE(body);
        platform::ScriptedPrompter prompter;
        ReplyFixture peer;
        peer.reply(QStringLiteral("deletevm"), body);
        FakeContext ctx(peer.host());
        ConsoleCommands cmds;
        // The confirmation that DeleteVM asks for is answered Yes.
        prompter.answer(platform::mrYes);
        EXPECT_TRUE(DeleteVM(ctx, cmds.vboxProgress(ctx), FakeContext::running(QStringLiteral("pc"))));
        ASSERT_EQ(peer.requests.size(), 1);   // no polling
        // The list is refreshed once, even though no progress was followed.
        EXPECT_EQ(ctx.refreshes, 1);
    }
}

} // namespace

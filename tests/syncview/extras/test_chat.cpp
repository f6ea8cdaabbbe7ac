// Text chat against a scripted server: the user opens it and exchanges
// lines, the server opens and closes it, the exclusive keyboard, and
// hostile lengths.

#include "ViewerTestUtil.h"

#include "syncview/chat/TextChat.h"
#include "syncview/filetransfer/FileTransferWindow.h"
#include "syncview/window/FrameWindow.h"
#include "platform/ScriptedPrompter.h"

#include <QAtomicInt>
#include <QMutex>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QtTest>
#include <gtest/gtest.h>

using namespace rfbbytes;

namespace {

QByteArray Chat(uint32_t length, const QByteArray& text = {})
{
    return u8(11) + u8(0) + u8(0) + u8(0) + u32(length) + text;
}

// A server of an extended protocol version (3.6): it announces chat and
// file transfer; security None comes as one word, with no result.
void ServeExtendedHandshake(ScriptedServer& s, uint16_t w, uint16_t h, const QByteArray& name)
{
    s.send("RFB 003.006\n")
        .expect("RFB 003.006\n", "version")
        .send(u32(1))
        .expect(u8(1), "ClientInit shared")
        .send(serverInit(w, h, format32(), name))
        .read(20, "SetPixelFormat")
        .readSetEncodings("SetEncodings");
}

struct ChatRun {
    ScriptedServer s;
    std::unique_ptr<ClientConnection> c;
    TextChat* chat = nullptr;
    explicit ChatRun(const std::function<void(ScriptedServer&)>& script, bool capable = true)
    {
        if (capable)
            ServeExtendedHandshake(s, 64, 48, "desk (remote)");
        else
            ServeHandshake(s, 64, 48, "desk (remote)");
        s.expect(updateRequest(false, 64, 48), "first request");
        script(s);
        s.pause(2000);
        s.start();
        c = std::make_unique<ClientConnection>(nullptr, LoopbackOptions(s.port()));
        c->StartSession();
        c->Frame()->show();
        EXPECT_TRUE(WaitFor([&] { return c->session->IsRunning(); }, 5000));
        EXPECT_EQ(c->Info().fileTransferCapable, capable);
        chat = c->Frame()->findChild<TextChat*>();
    }
    QTextEdit* history() { return chat->Window()->findChild<QTextEdit*>(QStringLiteral("1118")); }
    QPlainTextEdit* input() { return chat->Window()->findChild<QPlainTextEdit*>(QStringLiteral("1113")); }
};

TEST(TextChat, UserOpensSendsReceivesClosesAndServerFinishes)
{
    ChatRun r([](ScriptedServer& s) {
        s.expect(Chat(0xFFFFFFFF), "chat-open")
            .expect(Chat(6, "hello\n"), "typed line")
            .expect(Chat(4, "abc\n"), "Send button line")
            .send(Chat(9, "hi there\n"))
            .expect(Chat(0xFFFFFFFE), "chat-close")
            .send(Chat(0xFFFFFFFD));
    });
    ASSERT_NE(r.chat, nullptr);
    r.c->Frame()->Command(cmd::Chat);
    ASSERT_NE(r.chat->Window(), nullptr);
    EXPECT_TRUE(r.chat->Window()->isVisible());
    EXPECT_TRUE(r.chat->IsOpen());
    EXPECT_EQ(r.chat->Window()->windowTitle(), QStringLiteral(" Chat with <desk (remote)> - Lumaview"));
    EXPECT_EQ(r.chat->PeerName(), QStringLiteral("desk"));
    // No data-stream plugin: the warning comes first.
    EXPECT_TRUE(r.history()->toPlainText().startsWith(QStringLiteral("WARNING: By default")));

    QTest::keyClicks(r.input(), QStringLiteral("hello"));
    QTest::keyClick(r.input(), Qt::Key_Return);
    EXPECT_TRUE(r.input()->toPlainText().isEmpty());
    EXPECT_TRUE(r.history()->toPlainText().contains(QStringLiteral("<%1>: hello\n").arg(r.chat->LocalName())));
    EXPECT_TRUE(r.history()->toHtml().contains(QStringLiteral("#0000ff")));
    r.input()->setPlainText(QStringLiteral("abc"));
    QTest::mouseClick(r.chat->Window()->findChild<QPushButton*>(QStringLiteral("1121")), Qt::LeftButton);

    ASSERT_TRUE(WaitFor([&] { return r.history()->toPlainText().contains(QStringLiteral("<desk>: hi there")); }, 5000))
        << r.s.failure().toStdString();
    EXPECT_TRUE(r.history()->toHtml().contains(QStringLiteral("#ff0000")));
    // Run on a real display with this set to look at the window meanwhile.
    if (int ms = qEnvironmentVariableIntValue("SYNCVIEW_TEST_LOOK_MS"); ms > 0 && ms <= 5000)
        QTest::qWait(ms);

    QTest::mouseClick(r.chat->Window()->findChild<QPushButton*>(QStringLiteral("IDCANCEL")), Qt::LeftButton);
    EXPECT_FALSE(r.chat->Window()->isVisible());
    // Until the server has finished, the chat command opens nothing new.
    QDialog* first = r.chat->Window();
    r.c->Frame()->Command(cmd::Chat);
    EXPECT_FALSE(first->isVisible());
    EXPECT_TRUE(WaitFor([&] { return !r.chat->IsOpen(); }, 5000));
    EXPECT_TRUE(WaitFor([&] { return r.s.finished(); }, 5000));
    EXPECT_TRUE(r.s.ok()) << r.s.failure().toStdString();
}

TEST(TextChat, ServerOpensOnceClosesAndHostileLengthsAreDropped)
{
    std::atomic<bool> keysPosted{false};
    ChatRun r([&](ScriptedServer& s) {
        s.send(Chat(0xFFFFFFFF))
            .expect(Chat(0xFFFFFFFF), "our chat-open")
            .send(Chat(0xFFFFFFFF))                            // a second request: no second window
            // Beyond the limit: skipped whole, the stream stays in step.
            .send(Chat(16385, QByteArray(16385, 'x')))
            .send(Chat(0))
            .send(Chat(6, "after\n"))
            .step([&](ScriptedServer::Session& ss) {
                for (int i = 0; i < 500 && !keysPosted; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                // Keys typed while the chat holds the keyboard never go out.
                if (!ss.readAvailable(500).isEmpty())
                    ss.fail(QStringLiteral("something was sent while the chat was exclusive"));
            })
            .send(Chat(0xFFFFFFFE))
            .step([](ScriptedServer::Session& ss) {
                if (!ss.readAvailable(700).isEmpty())
                    ss.fail(QStringLiteral("a reply to the server's chat-close"));
            });
    });
    ASSERT_TRUE(WaitFor([&] { return r.chat->Window() && r.chat->Window()->isVisible(); }, 5000));
    ASSERT_TRUE(WaitFor([&] { return r.history()->toPlainText().contains(QStringLiteral("<desk>: after")); }, 5000));
    EXPECT_FALSE(r.history()->toPlainText().contains(QStringLiteral("xxxx")));
    int windows = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        windows += w->objectName() == QStringLiteral("TextChat") ? 1 : 0;
    EXPECT_EQ(windows, 1);
    r.chat->Window()->activateWindow();
    EXPECT_TRUE(WaitFor([&] { return r.c->session->ChatExclusive(); }, 3000));
    r.c->session->PostKey(0x61, true);
    r.c->session->PostKey(0x61, false);
    keysPosted = true;
    EXPECT_TRUE(WaitFor([&] { return !r.chat->Window()->isVisible(); }, 8000));
    EXPECT_FALSE(r.c->session->ChatExclusive());
    EXPECT_TRUE(WaitFor([&] { return r.s.finished(); }, 5000));
    EXPECT_TRUE(r.s.ok()) << r.s.failure().toStdString();
    EXPECT_TRUE(r.c->session->IsRunning());
}

TEST(TextChat, RefusedWhenServerHasNoChat)
{
    platform::ScriptedPrompter prompter;
    ChatRun r([](ScriptedServer&) {}, false);
    r.c->Frame()->Command(cmd::Chat);
    EXPECT_EQ(r.chat->Window(), nullptr);
    ASSERT_EQ(prompter.prompts.size(), 1);
    EXPECT_EQ(prompter.last().text, QString::fromLatin1(TextChat::kUnsupported));
}

TEST(TextChat, LongHistoryRestartsWithDashes)
{
    ChatRun r([](ScriptedServer& s) { s.expect(Chat(0xFFFFFFFF), "chat-open"); });
    r.c->Frame()->Command(cmd::Chat);
    // Short lines: the history restarts before it passes the limit.
    bool restarted = false;
    int longest = 0;
    for (int i = 0; i < 600; ++i) {
        r.chat->SendLine(QStringLiteral("line %1 of a long conversation\n").arg(i));
        const QString h = r.history()->toPlainText();
        longest = std::max<int>(longest, int(h.size()));
        restarted = restarted || h.startsWith(QString(40, u'-') + u'\n');
    }
    EXPECT_TRUE(restarted);
    EXPECT_LE(longest, TextChat::kMaxText + 100);
}

} // namespace

// Escape, the window's close box and "Close" all send the chat-close; once
// the server has finished, the chat command opens the window again.
TEST(TextChat, EveryWayOfClosingSendsTheCloseAndTheChatOpensAgain)
{
    struct Way {
        const char* name;
        std::function<void(QDialog*)> close;
    };
    const Way ways[] = {
        {"escape", [](QDialog* w) { QTest::keyClick(w, Qt::Key_Escape); }},
        {"close_box", [](QDialog* w) { w->close(); }},
        {"close_button",
         [](QDialog* w) { QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("IDCANCEL")), Qt::LeftButton); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        ChatRun r([](ScriptedServer& s) {
            s.expect(Chat(0xFFFFFFFF), "chat-open")
                .expect(Chat(0xFFFFFFFE), "chat-close")
                .send(Chat(0xFFFFFFFD))
                .expect(updateRequest(false, 64, 48), "the screen again after the chat")
                .expect(Chat(0xFFFFFFFF), "chat-open again");
        });
        ASSERT_NE(r.chat, nullptr);
        r.c->Frame()->Command(cmd::Chat);
        QDialog* w = r.chat->Window();
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(WaitFor([&] { return w->isVisible(); }, 3000));
        way.close(w);
        EXPECT_FALSE(w->isVisible());
        ASSERT_TRUE(WaitFor([&] { return !r.chat->IsOpen(); }, 5000)) << r.s.failure().toStdString();
        r.c->Frame()->Command(cmd::Chat);
        EXPECT_TRUE(r.chat->Window()->isVisible());
        EXPECT_TRUE(r.chat->IsOpen());
        ASSERT_TRUE(WaitFor([&] { return r.s.finished(); }, 5000));
        EXPECT_TRUE(r.s.ok()) << r.s.failure().toStdString();
    }
}

// Lines that arrive after the user closed the chat (the server has not yet
// finished it) bring no window back, so the connection's close goes through.
TEST(TextChat, LinesAfterTheUsersCloseLeaveTheWindowClosed)
{
    platform::ScriptedPrompter prompter;
    ChatRun r([](ScriptedServer& s) {
        s.expect(Chat(0xFFFFFFFF), "chat-open")
            .expect(Chat(0xFFFFFFFE), "chat-close")
            .send(Chat(10, "late line\n") + Chat(11, "later line\n"));
    });
    ASSERT_NE(r.chat, nullptr);
    r.c->Frame()->Command(cmd::Chat);
    QDialog* w = r.chat->Window();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(WaitFor([&] { return w->isVisible(); }, 3000));
    w->reject();
    ASSERT_TRUE(WaitFor([&] { return r.s.finished(); }, 5000)) << r.s.failure().toStdString();
    QTest::qWait(300);   // the lines are handled and any restore would have run
    EXPECT_FALSE(w->isVisible());
    EXPECT_FALSE(r.chat->IsShown());
    QPointer<FrameWindow> frame = r.c->Frame();
    frame->Command(cmd::Close);
    EXPECT_TRUE(prompter.prompts.isEmpty()) << prompter.texts().join('|').toStdString();
    EXPECT_TRUE(WaitFor([&] { return !r.c->session->IsRunning(); }, 5000));
}

// The chat and the file-transfer window guard each other and the close of
// the connection; whatever the guard refuses sends nothing to the server.
TEST(TextChat, ChatAndFileTransferGuardEachOtherAndTheClose)
{
    const QByteArray chatOpen = Chat(0xFFFFFFFF);
    struct Case {
        const char* name;
        bool chatFirst;   // else the file-transfer window is opened first
        int then;         // the command that must be refused
        const char* message;
    };
    const Case cases[] = {
        {"chat_then_transfer", true, cmd::FileTransfer, "Please close the Text Chat Window first"},
        {"transfer_then_chat", false, cmd::Chat, "Please close the File Transfer Window first"},
        {"chat_then_close", true, cmd::Close, "Please close the Text Chat Window first"},
        {"transfer_then_close", false, cmd::Close, "Please close the File Transfer Window first"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        platform::ScriptedPrompter prompter;
        QMutex lock;
        QByteArray after;   // everything the viewer sent once the first window was up
        ChatRun r([&](ScriptedServer& s) {
            s.step([&](ScriptedServer::Session& ss) {
                const QByteArray got = ss.readAvailable(2500);
                QMutexLocker l(&lock);
                after = got;
            });
        });
        ASSERT_NE(r.chat, nullptr);
        r.c->Frame()->Command(k.chatFirst ? cmd::Chat : cmd::FileTransfer);
        FileTransferWindow* ft = OpenFileTransferWindow(r.c->session.get());
        EXPECT_EQ(k.chatFirst, r.chat->IsShown());
        EXPECT_EQ(!k.chatFirst, ft != nullptr);
        r.c->Frame()->Command(k.then);
        ASSERT_EQ(prompter.prompts.size(), 1);
        EXPECT_EQ(prompter.last().caption, QStringLiteral("Warning"));
        EXPECT_EQ(prompter.last().text, QString::fromLatin1(k.message));
        // Nothing else opened, the first window is still up, the link stays.
        EXPECT_EQ(OpenFileTransferWindow(r.c->session.get()), ft);
        EXPECT_EQ(k.chatFirst, r.chat->IsShown());
        EXPECT_TRUE(r.c->session->IsRunning());
        EXPECT_TRUE(r.c->Frame() && r.c->Frame()->isVisible());
        ASSERT_TRUE(WaitFor([&] { return r.s.finished(); }, 8000));
        QMutexLocker l(&lock);
        EXPECT_EQ(after.count(chatOpen), k.chatFirst ? 1 : 0) << after.toHex().toStdString();
        if (ft)
            ft->close();
    }
}

// In listen mode several connections run at once: each has its own
// file-transfer window, and a connection that ends takes only its own.
TEST(TextChat, EachConnectionHasItsOwnFileTransferWindow)
{
    ChatRun first([](ScriptedServer&) {});
    ChatRun second([](ScriptedServer&) {});
    first.c->Frame()->Command(cmd::FileTransfer);
    second.c->Frame()->Command(cmd::FileTransfer);
    QPointer<FileTransferWindow> a = OpenFileTransferWindow(first.c->session.get());
    QPointer<FileTransferWindow> b = OpenFileTransferWindow(second.c->session.get());
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.data(), b.data());
    // The command again raises the connection's own window, opens no third.
    second.c->Frame()->Command(cmd::FileTransfer);
    EXPECT_EQ(OpenFileTransferWindow(second.c->session.get()), b.data());
    // The first link drops: its window goes, the other stays.
    first.c->session->Close();
    ASSERT_TRUE(WaitFor([&] { return !a || !a->isVisible(); }, 5000));
    EXPECT_EQ(OpenFileTransferWindow(first.c->session.get()), nullptr);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->isVisible());
    b->close();
}

/*
 * Runs one connection's text chat: the window is built on first open, typed lines are sent to the
 * server and echoed, and incoming lines go into a bounded history. Incoming messages reach
 * HandleBatch in batches; control lengths and lines that arrive while no chat is open go to Handle
 * one at a time, and only the visible tail of a run of text is laid out. Append keeps the history
 * near kMaxText by restarting it with a dashed line. m_open follows the server-side chat and is
 * cleared only when the server reports it finished, while m_shown follows whether the window is up
 * and its close not yet sent. An event filter switches the session's chat-exclusive key mode as
 * the window gains or loses activation.
 */
#include "syncview/chat/TextChat.h"
#include "syncview/window/ClientConnection.h"
#include "syncview/filetransfer/FileTransferWindow.h"
#include "syncview/log/VNCLog.h"
#include "syncview/window/FrameWindow.h"
#include "syncview/window/ToolbarIcons.h"

#include "platform/Prompter.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QSysInfo>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int kDashLine = 41;   // 40 dashes and the line feed

// Names of 128 characters or more become 124 characters plus "...", so the result is at most 127
// characters; a 200-character host name comes back as 127 characters, and a 127-character one is
// unchanged.
QString CutName(QString name)
{
    if (name.size() >= 128)
        name = name.left(124) + QStringLiteral("...");
    return name;
}

// Keys typed into the chat window stay there while it is the active window.
class ExclusiveFilter : public QObject {
public:
    ExclusiveFilter(QObject* parent, RfbSession& session) : QObject(parent), session(session) {}
    // Returns false, so every event still reaches the dialog; the filter only observes activation,
    // deactivation and hiding.
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::WindowActivate)
            session.SetChatExclusive(true);
        else if (e->type() == QEvent::WindowDeactivate || e->type() == QEvent::Hide)
            session.SetChatExclusive(false);
        return false;
    }
    RfbSession& session;
};

} // namespace

// The QObject parent is the frame window, so this object is deleted with the frame; the dialog
// itself has no parent and is deleted in the destructor.
TextChat::TextChat(ClientConnection* c) : QObject(c->Frame()), cc(c)
{
    m_localName = CutName(QSysInfo::machineHostName());
    // CutName of an empty host name is still empty, so the fallback name is applied afterwards.
    if (m_localName.isEmpty())
        m_localName = QStringLiteral("viewer");
    // Delivered on the GUI thread, in batches.
    connect(cc->session.get(), &RfbSession::TextChatMessages, this, &TextChat::HandleBatch);
    if (FrameWindow* f = cc->Frame()) {
        f->AddToolbarEntry(cmd::Chat, QStringLiteral("btnChat"), QStringLiteral("Text Chat"),
                           ToolbarIcon(ToolbarGlyph::Chat), [this] { Open(false); });
        // Only system menu entries whose text begins with "Text Chat" are enabled; other entries
        // are left as they are.
        for (QAction* a : f->SystemMenu()->actions())
            if (a->text().startsWith(QStringLiteral("Text Chat")))
                a->setEnabled(true);
    }
}

// m_open is cleared first so nothing treats the chat as live while it is torn down; the QPointer
// yields null if the dialog is already gone, and deleting null does nothing.
TextChat::~TextChat()
{
    m_open = false;
    cc->session->SetChatExclusive(false);
    delete m_window.data();
}

void TextChat::BuildWindow()
{
    auto* w = new QDialog(nullptr);
    w->setObjectName(QStringLiteral("TextChat"));
    w->setMinimumSize(240, 179);
    w->resize(420, 320);
    auto* top = new QHBoxLayout(w);
    auto* split = new QSplitter(Qt::Vertical);
    split->setObjectName(QStringLiteral("9000"));
    split->setChildrenCollapsible(false);
    m_history = new QTextEdit;
    m_history->setObjectName(QStringLiteral("1118"));
    m_history->setReadOnly(true);
    // Read-only: an undo record per incoming line would only grow.
    m_history->setUndoRedoEnabled(false);
    m_history->setMinimumHeight(80);
    m_history->setStyleSheet(QStringLiteral("background: white; color: black;"));
    m_input = new QPlainTextEdit;
    m_input->setObjectName(QStringLiteral("1113"));
    m_input->setMinimumHeight(80);
    split->addWidget(m_history);
    split->addWidget(m_input);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 1);
    top->addWidget(split, 1);
    auto* buttons = new QVBoxLayout;
    buttons->addStretch();
    // Each button gets a fixed width, and with auto-default off no button becomes the dialog's
    // default, so Enter is left to the input box.
    auto button = [&](const char* name, const char* text) {
        auto* b = new QPushButton(QString::fromLatin1(text));
        b->setObjectName(QString::fromLatin1(name));
        b->setFixedWidth(72);
        b->setAutoDefault(false);
        buttons->addWidget(b);
        return b;
    };
    QPushButton* send = button("1121", "Send");
    QPushButton* minimize = button("1124", "Minimize");
    QPushButton* close = button("IDCANCEL", "Close");
    top->addLayout(buttons);

    // Enter, or pasting text that contains a line feed, sends the whole input at once, cut to
    // kMaxText characters; SendLine then clears the input while its signals are blocked.
    connect(m_input, &QPlainTextEdit::textChanged, this, [this] {
        const QString text = m_input->toPlainText();
        if (text.contains(u'\n'))
            SendLine(text.left(kMaxText));
    });
    connect(send, &QPushButton::clicked, this, [this] {
        // The text is cut to kMaxText - 1 before the line feed is added, so the line is never
        // longer than kMaxText characters.
        SendLine(m_input->toPlainText().left(kMaxText - 1) + u'\n');
        m_input->setFocus();
    });
    connect(minimize, &QPushButton::clicked, this, [this] {
        m_window->showMinimized();
        cc->session->PostUpdateRequest(false);
    });
    connect(close, &QPushButton::clicked, this, [this] { CloseWindow(true); });
    // Escape and the window's close box act like "Close" (the dialog has
    // hidden itself by the time this runs).
    connect(w, &QDialog::rejected, this, [this] { CloseWindow(true); });
    // The filter is a child of the dialog, so it is deleted together with it.
    w->installEventFilter(new ExclusiveFilter(w, *cc->session));
    m_window = w;
}

// serverAsked is true when an incoming message opens the chat; in that case the capability check
// and the file-transfer check are both skipped.
void TextChat::Open(bool serverAsked)
{
    // A server that asks for the chat has it, whatever its version said.
    if (!serverAsked && !cc->Info().fileTransferCapable) {
        // No owner: the frame may go away while the box is up.
        platform::showMessage(nullptr, QStringLiteral("Unavailable Functionnality"),
                              QString::fromLatin1(kUnsupported), platform::MsgIcon::Warning);
        return;
    }
    if (!serverAsked) {
        // The server takes one of the two at a time on the same stream.
        if (FileTransferWindow* ft = OpenFileTransferWindow(cc->session.get())) {
            ft->showNormal();
            ft->raise();
            ft->activateWindow();
            platform::showMessage(ft, QStringLiteral("Warning"),
                                  QStringLiteral("Please close the File Transfer Window first"),
                                  platform::MsgIcon::Warning);
            return;
        }
    }
    // Once the user has closed the window, it stays hidden here until the server's finished
    // message clears m_open; only a window that is still visible is brought forward.
    if (m_open) {
        // Marked open until the server has finished: never a second window.
        if (m_window && m_window->isVisible()) {
            m_window->showNormal();
            m_window->raise();
            m_window->activateWindow();
        }
        return;
    }
    m_open = true;
    if (!m_window)
        BuildWindow();
    // The desktop name is cut to 127 characters first, so CutName never shortens it further; it
    // only repeats the 127-character limit.
    QString name = CutName(cc->Info().desktopName.left(127));
    m_window->setWindowTitle(QStringLiteral(" Chat with <%1> - Lumaview").arg(name));
    const int paren = name.indexOf(u'(');
    if (paren > 0)
        name = name.left(paren - 1);
    m_peerName = name;
    if (cc->Options().m_FullScreen)
        m_window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // Each open starts with an empty history and input; the grey warning is shown only when no
    // plugin is in use.
    m_history->clear();
    m_input->clear();
    if (!cc->Info().pluginInUse)
        Append(QString(), Qt::black, QString::fromLatin1(kWarning), QColor(136, 136, 136));
    // The server is told the chat is open before m_shown is set, so a close from the window is
    // sent only after this open.
    cc->session->PostTextChat(RfbSession::kChatOpen);
    m_shown = true;
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    m_input->setFocus();
}

void TextChat::BringForward()
{
    if (!m_window)
        return;
    m_window->showNormal();
    m_window->raise();
    m_window->activateWindow();
}

void TextChat::SendLine(const QString& text)
{
    if (!m_window)
        return;
    // The byte count sent is that of the UTF-8 bytes, cut to kMaxText bytes, and not the character
    // count of the text shown in the history.
    const QByteArray bytes = text.toUtf8().left(kMaxText);
    Append(m_localName, QColor(0, 0, 255), text, Qt::black);
    cc->session->PostTextChat(uint32_t(bytes.size()), bytes);
    // Blocking the input's signals keeps the clear from running the textChanged handler again.
    QSignalBlocker quiet(m_input);
    m_input->clear();
}

void TextChat::Append(const QString& name, const QColor& nameColour, const QString& text, const QColor& textColour,
                      bool scroll)
{
    if (!m_history)
        return;
    // The limit is checked before inserting, with 32 characters of margin: a history of 16353
    // characters gives 16353 + 32 = 16385 > 16384, so it restarts with the dashed line. The text
    // inserted afterwards can still take the history past kMaxText.
    if (HistoryLength() + 32 > kMaxText) {
        m_history->clear();
        m_history->setPlainText(QString(kDashLine - 1, u'-') + u'\n');
    }
    QTextCursor c(m_history->document());
    c.movePosition(QTextCursor::End);
    QTextCharFormat f;
    if (!name.isEmpty()) {
        f.setForeground(nameColour);
        // The "<name>: " prefix is cut to 130 characters, a name left empty is not written at all,
        // and the text is cut to kMaxText - 1 characters.
        c.insertText(QStringLiteral("<%1>: ").arg(name).left(130), f);
    }
    if (!text.isEmpty()) {
        f.setForeground(textColour);
        c.insertText(text.left(kMaxText - 1), f);
    }
    if (scroll)
        ScrollToEnd();
}

void TextChat::ScrollToEnd()
{
    // Asking for the end lays the whole history out.
    m_history->verticalScrollBar()->setValue(m_history->verticalScrollBar()->maximum());
}

// m_shown makes this run once per showing, so the server gets at most one close for each open.
// tellServer is false when the server itself closed the chat.
void TextChat::CloseWindow(bool tellServer)
{
    if (!m_window || !m_shown)
        return;
    m_shown = false;
    if (tellServer)
        cc->session->PostTextChat(RfbSession::kChatClose);
    cc->session->SetChatExclusive(false);
    m_window->hide();
}

void TextChat::Handle(quint32 length, const QByteArray& text)
{
    // The length field carries either a control code or the byte count of a line; a zero length is
    // ignored.
    switch (length) {
    case RfbSession::kChatOpen:
        Open(true);
        return;
    case RfbSession::kChatClose:
        if (m_open)
            CloseWindow(false);
        return;
    case RfbSession::kChatFinished:
        // Finishing frees the chat for a later Open but leaves the window as it is; the update
        // request is posted only once, on the change.
        if (m_open) {
            m_open = false;
            cc->session->PostUpdateRequest(false);
        }
        return;
    case 0:
        return;
    default:
        break;
    }
    // A line that arrives with no open chat opens the window as if the server had asked for it.
    if (!m_open)
        Open(true);
    if (!m_window)
        return;
    Append(m_peerName, QColor(255, 0, 0), QString::fromUtf8(text), Qt::black);
    BringForwardSoon();
}

int TextChat::HistoryLength() const
{
    // The document counts one separator after its last paragraph.
    return m_history ? std::max(0, m_history->document()->characterCount() - 1) : 0;
}

void TextChat::HandleBatch(const ChatBatch& messages)
{
    // Lines outside 1..kMaxText, and every message while the chat is not open or the history does
    // not exist, go through Handle one at a time. Handle may open the window, so later text in the
    // same batch can take the run path.
    size_t i = 0;
    while (i < messages.size()) {
        const ChatMessage& m = messages[i];
        const bool text = m.length >= 1 && m.length <= uint32_t(kMaxText);
        if (!text || !m_open || !m_history) {
            Handle(m.length, m.text);
            ++i;
            continue;
        }
        // A run of text lines: the history restarts with a dashed line
        // whenever it would pass its limit, so lines before the last
        // restart of the run would be laid out only to be thrown away.
        size_t end = i;
        while (end < messages.size() && messages[end].length >= 1 && messages[end].length <= uint32_t(kMaxText))
            ++end;
        std::vector<QString> lines;
        lines.reserve(end - i);
        for (size_t k = i; k < end; ++k)
            lines.push_back(QString::fromUtf8(messages[k].text).left(kMaxText - 1));
        const int nameLength = int(QStringLiteral("<%1>: ").arg(m_peerName).left(130).size());
        int length = HistoryLength();
        size_t lastRestart = lines.size();
        for (size_t k = 0; k < lines.size(); ++k) {
            if (length + 32 > kMaxText) {
                length = kDashLine;
                lastRestart = k;
            }
            length += nameLength + int(lines[k].size());
        }
        size_t first = 0;
        // The restart that Append would have made at lastRestart is done here once, and every
        // later line is appended without scrolling.
        if (lastRestart < lines.size()) {
            m_history->clear();
            m_history->setPlainText(QString(kDashLine - 1, u'-') + u'\n');
            first = lastRestart;
        }
        for (size_t k = first; k < lines.size(); ++k)
            Append(m_peerName, QColor(255, 0, 0), lines[k], Qt::black, false);
        ScrollToEnd();
        BringForwardSoon();
        i = end;
    }
}

void TextChat::BringForwardSoon()
{
    // Many lines in one event-loop turn queue a single zero-delay call, and the flag is cleared
    // when that call runs.
    if (m_forwardQueued)
        return;
    m_forwardQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_forwardQueued = false;
        // A window the user closed stays closed until the chat opens again;
        // only a shown (perhaps minimised) one is restored.
        if (m_window && m_open && m_shown) {
            // The window is restored and raised but not activated.
            m_window->showNormal();
            m_window->raise();
        }
    });
}

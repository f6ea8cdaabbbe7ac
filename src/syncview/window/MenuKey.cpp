/*
 * Filters key events on the view and the window menu to give the menu key its behaviour. The
 * configured key, without Ctrl, Alt or Shift, opens the menu at the pointer; pressed while the
 * menu shows, it closes the menu and sends a press and release of that F-key to the server. The
 * release of any press it took is swallowed.
 */
#include "syncview/window/MenuKey.h"
#include "syncview/window/ClientConnection.h"
#include "syncview/log/VNCLog.h"
#include "syncview/window/FrameWindow.h"

#include <QCursor>
#include <QKeyEvent>
#include <QMenu>

std::optional<int> MenuKeyFromName(const QString& name)
{
    const QString n = name.trimmed();
    // Example: " f10 " trims to three characters starting with F and gives Key_F1 + 9; "none" and
    // "F13" give nullopt.
    if (n.size() < 2 || n.size() > 3 || n.at(0).toUpper() != u'F')
        return std::nullopt;
    bool ok = false;
    const int i = n.mid(1).toInt(&ok);
    if (!ok || i < 1 || i > 12)
        return std::nullopt;
    return Qt::Key_F1 + (i - 1);
}

MenuKey::MenuKey(FrameWindow* f) : QObject(f), frame(f)
{
    frame->View()->installEventFilter(this);
    frame->SystemMenu()->installEventFilter(this);
}

void MenuKey::SendKey(int qtKey)
{
    if (!frame->View()->InputAllowed())
        return;
    // F1..F12 are the keysyms 0xFFBE..0xFFC9.
    const uint32_t ks = 0xFFBEu + uint32_t(qtKey - Qt::Key_F1);
    frame->Connection()->session->PostKey(ks, true);
    frame->Connection()->session->PostKey(ks, false);
}

bool MenuKey::eventFilter(QObject* o, QEvent* e)
{
    if (e->type() != QEvent::KeyPress && e->type() != QEvent::KeyRelease)
        return false;
    auto* k = static_cast<QKeyEvent*>(e);
    // The name is parsed on each event, so a changed option takes effect at once.
    const auto key = MenuKeyFromName(frame->Connection()->Options().m_menuKey);
    if (!key || k->key() != *key || (k->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier)))
        return false;
    QMenu* menu = frame->SystemMenu();
    if (e->type() == QEvent::KeyRelease) {
        if (!swallowRelease)
            return false;
        if (!k->isAutoRepeat())
            swallowRelease = false;
        return true;
    }
    // Auto-repeat presses are eaten, so holding the key neither reopens the menu nor sends it.
    if (k->isAutoRepeat())
        return true;
    swallowRelease = true;
    if (o == menu || menu->isVisible()) {
        // The second press: the key was meant for the remote side.
        menu->close();
        SendKey(*key);
        vnclog.Print(2, "Menu key sent to the server\n");
        return true;
    }
    menu->popup(QCursor::pos());
    return true;
}

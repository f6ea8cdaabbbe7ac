#include "syncview/window/ToolbarSet.h"
#include "syncview/window/FrameWindow.h"

#include <QAction>
#include <QToolBar>

void ApplyToolbarSet(FrameWindow* f, bool fileTransfer)
{
    QToolBar* bar = f->ToolBar();
    const QSize icons = f->width() < kSmallToolbarWidth ? kSmallToolbarIcons : kLargeToolbarIcons;
    if (bar->iconSize() != icons)
        bar->setIconSize(icons);
    if (QAction* a = f->ActionFor(cmd::Options))
        a->setVisible(!fileTransfer);
    if (QAction* a = f->ActionFor(cmd::FileTransfer))
        a->setVisible(fileTransfer);
    // Remote input and window selection are messages only the extended servers
    // know; a standard server closes the connection on them.
    for (int id : {cmd::RemoteInput, cmd::SingleWindow, cmd::FullDesktop})
        if (QAction* a = f->ActionFor(id))
            a->setVisible(fileTransfer);
}

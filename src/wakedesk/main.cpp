/*
 * Starts the application, lets a second copy quit at once through a single-instance guard, and
 * exits with 1 after a message if the main window could not set up its data folder.
 */
#include "MainUnit.h"

#include "common/AppIcon.h"
#include "common/AppLook.h"
#include "platform/Prompter.h"
#include "platform/SingleInstance.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("wakedesk"));
    ApplyAppFont(app);
    ApplyAppIcon(app, QStringLiteral("wakedesk"));

    platform::SingleInstance guard(QStringLiteral("{019A3BEA-A00D-4FD6-919F-CB7FDF89865D}"));
    if (guard.AppHasRun())
        return 0;

    TfrmMain frmMain;
    if (!frmMain.created()) {
        platform::showMessage(nullptr, QStringLiteral("Zantro远程桌面"), frmMain.createError(),
                              platform::MsgIcon::Error);
        return 1;
    }
    guard.setWindow(&frmMain);
    frmMain.show();
    return app.exec();
}

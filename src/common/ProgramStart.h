#pragma once
// The start of a management program: the application with its font, the
// single-instance guard (a second start hands over to the first and ends),
// the main window's start-up with its login, then the event loop until the
// window says the program has ended.

#include "common/AppIcon.h"
#include "common/AppLook.h"
#include "platform/Error.h"
#include "platform/AppTitle.h"
#include "platform/Prompter.h"
#include "platform/SingleInstance.h"

#include <QApplication>
#include <QString>

enum class MainWindowShow { Normal, Maximized };

// Main needs bool Startup() (false: the program ends quietly; may throw
// platform::Error, shown before the program ends) and a programEnded signal.
// title: the application title and hint.
template <class Main>
int RunManagementProgram(int argc, char** argv, const QString& name, const QString& mappingName,
                         MainWindowShow show, const QString& title = {})
{
    QApplication app(argc, argv);
    app.setApplicationName(name);
    if (!title.isEmpty())
        platform::setApplicationTitle(title, title);
    ApplyAppFont(app);
    ApplyAppIcon(app, name);

    platform::SingleInstance guard(mappingName);
    if (guard.AppHasRun())
        return 0;

    Main frmMain;
    guard.setWindow(&frmMain);
    QObject::connect(&frmMain, &Main::programEnded, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    try {
        if (!frmMain.Startup())
            return 0;
    } catch (const platform::Error& e) {
        platform::showMessage(nullptr, QStringLiteral("错误"), e.text, platform::MsgIcon::Error);
        return 1;
    }
    if (show == MainWindowShow::Maximized)
        frmMain.showMaximized();
    else
        frmMain.show();
    return app.exec();
}

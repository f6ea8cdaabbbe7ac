/*
 * Starts the launcher unless another instance already runs; otherwise it registers the main window
 * with the single-instance guard and runs the event loop until that window closes.
 */
#include "MainUnit.h"

#include "common/AppIcon.h"
#include "common/AppLook.h"
#include "platform/SingleInstance.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("deskhub"));
    ApplyAppFont(app);
    ApplyAppIcon(app, QStringLiteral("deskhub"));

    platform::SingleInstance guard(QStringLiteral("{D4750963-5969-4AC6-8DFA-2F3E63087EEB}"));
    if (guard.AppHasRun())
        return 0;

    TfrmMain frmMain;
    guard.setWindow(&frmMain);
    frmMain.show();
    return app.exec();
}

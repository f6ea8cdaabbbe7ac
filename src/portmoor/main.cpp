#include "common/AppLook.h"
#include "platform/Error.h"
#include "platform/Prompter.h"
#include "platform/SingleInstance.h"
#include "portmoor/MainUnit.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("portmoor"));
    ApplyAppFont(app);

    platform::SingleInstance guard(QStringLiteral("{CAF49BBB-AF40-4FDE-8757-51D5AEB5BBBF}"));
    if (guard.AppHasRun())
        return 0;

    TfrmMain frmMain;
    guard.setWindow(&frmMain);
    QObject::connect(&frmMain, &TfrmMain::programEnded, &app, &QCoreApplication::quit, Qt::QueuedConnection);
    try {
        if (!frmMain.Startup())
            return 0;
    } catch (const platform::Error& e) {
        platform::showMessage(nullptr, QStringLiteral("错误"), e.text, platform::MsgIcon::Error);
        return 1;
    }
    frmMain.show();
    return app.exec();
}

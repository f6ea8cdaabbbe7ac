#include "common/AppLook.h"
#include "cumulodesk/MainUnit.h"
#include "platform/Error.h"
#include "platform/Prompter.h"
#include "platform/SingleInstance.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("cumulodesk"));
    ApplyAppFont(app);

    platform::SingleInstance guard(QStringLiteral("{3EECB10E-D2C0-4ADB-A443-F1F0473A987D}"));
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
    frmMain.showMaximized();
    return app.exec();
}

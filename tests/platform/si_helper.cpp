// si_helper MAPPING LOGFILE [hidden]
// Runs as the single instance of MAPPING, or hands over to the running one.
// The first instance shows a minimised window (or hides it with "hidden") and
// logs "running"; when a later start asks it to come forward it logs
// "restored minimized=N visible=N" and ends.
#include "platform/SingleInstance.h"

#include <QApplication>
#include <QFile>
#include <QTimer>
#include <QWidget>

static void logLine(const QString& path, const QByteArray& line)
{
    QFile f(path);
    if (f.open(QIODevice::Append))
        f.write(line + "\n");
}

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc < 3)
        return 2;
    const QString mapping = QString::fromLocal8Bit(argv[1]);
    const QString logPath = QString::fromLocal8Bit(argv[2]);

    platform::SingleInstance guard(mapping);
    if (guard.AppHasRun()) {
        logLine(logPath, "handed-over");
        return 0;
    }
    QWidget w;
    w.setWindowTitle(QStringLiteral("si_helper"));
    guard.setWindow(&w);
    const bool hidden = argc > 3 && QByteArray(argv[3]) == "hidden";
    w.showMinimized();
    if (hidden)
        w.hide();
    QObject::connect(&guard, &platform::SingleInstance::restoreRequested, &app, [&] {
        logLine(logPath, "restored minimized=" + QByteArray::number(w.isMinimized() ? 1 : 0)
                             + " visible=" + QByteArray::number(w.isVisible() ? 1 : 0));
        app.quit();
    });
    logLine(logPath, "running");
    QTimer::singleShot(30000, &app, [&] { app.exit(3); });   // never outlive the test
    return app.exec();
}

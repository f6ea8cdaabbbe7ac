// syncview: a remote-framebuffer viewer.

#include "syncview/window/SyncviewApp.h"
#include "syncview/listen/Daemon.h"
#include "syncview/log/VNCLog.h"
#include "syncview/session/Exception.h"

#include "common/AppIcon.h"
#include "platform/Prompter.h"

#include <QApplication>

#include <csignal>
#include <memory>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Listen mode may run with no window at all, so the program ends only through explicit exit
    // calls.
    app.setQuitOnLastWindowClosed(false);
    ApplyAppIcon(app, QStringLiteral("syncview"));
    // A write to a closed connection then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    QStringList args = app.arguments().mid(1);
    VNCOptions options;
    // The arguments are joined back into one line and split again by the options parser.
    options.ParseCommandLine(VNCOptions::JoinArguments(args));
    // Any exit code set while parsing (help, /register, a fatal switch error) ends the program
    // before logging or any window is set up.
    if (options.m_exitCode)
        return *options.m_exitCode;

    vnclog.SetLevel(options.m_logLevel);
    // Standard error always gets log output; the console and the file are added on request.
    int mode = VNCLog::ToStderr;
    if (options.m_logToConsole)
        mode |= VNCLog::ToConsole;
    vnclog.SetMode(mode);
    if (options.m_logToFile && !options.m_logFilename.isEmpty())
        vnclog.SetFile(options.m_logFilename.toLocal8Bit().toStdString());
    vnclog.Print(0, "Started and sockets initialised\n");

    int rc = 0;
    {
        // Block scope destroys the daemon before the viewer (reverse declaration order), since the
        // daemon points to the viewer, and both before "Exiting" is logged.
        SyncviewApp32 viewer(options);
        QObject::connect(&viewer, &SyncviewApp::Quit, &app, [&app](int code) { app.exit(code); },
                         Qt::QueuedConnection);
        std::unique_ptr<Daemon> daemon;
        if (options.m_listening) {
            vnclog.Print(0, "In listening mode - staring daemons\n");
            try {
                daemon = std::make_unique<Daemon>(&viewer, options.m_listenPort);
            } catch (Exception& e) {
                platform::showMessage(nullptr, QStringLiteral("VNC Viewer error"),
                                      QStringLiteral("Error creating listening daemon:\n\r (%1)\n\r%2")
                                          .arg(QString::fromLocal8Bit(e.what()),
                                               QStringLiteral("Perhaps another Syncview is already running?")),
                                      platform::MsgIcon::Error);
                return 1;
            }
            QObject::connect(daemon.get(), &Daemon::CloseRequested, &app, [&app] { app.exit(0); });
        }
        else if (options.m_connectionSpecified)
            viewer.OpenToHost(false, options.m_host_options, options.m_port);
        else
            viewer.OpenInteractive(false);

        // When nothing was opened and no listening is set, the event loop would never end, so the
        // viewer's exit code is returned directly.
        if (viewer.ConnectionCount() == 0 && !viewer.m_listening)
            rc = viewer.m_exitCode;
        else
            rc = app.exec();
    }
    vnclog.Print(0, "Exiting\n");
    return rc;
}

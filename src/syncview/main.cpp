// syncview: a remote-framebuffer viewer.

#include "syncview/connection/SyncviewApp.h"
#include "syncview/log/VNCLog.h"

#include <QApplication>

#include <csignal>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    signal(SIGPIPE, SIG_IGN);

    QStringList args = app.arguments().mid(1);
    VNCOptions options;
    options.ParseCommandLine(VNCOptions::JoinArguments(args));
    if (options.m_exitCode)
        return *options.m_exitCode;

    vnclog.SetLevel(options.m_logLevel);
    int mode = VNCLog::ToStderr;
    if (options.m_logToConsole)
        mode |= VNCLog::ToConsole;
    vnclog.SetMode(mode);
    if (options.m_logToFile && !options.m_logFilename.isEmpty())
        vnclog.SetFile(options.m_logFilename.toLocal8Bit().toStdString());
    vnclog.Print(0, "Started and sockets initialised\n");

    int rc = 0;
    {
        SyncviewApp32 viewer(options);
        QObject::connect(&viewer, &SyncviewApp::Quit, &app, [&app](int code) { app.exit(code); },
                         Qt::QueuedConnection);
        if (options.m_listening)
            vnclog.Print(0, "In listening mode - staring daemons\n");
        else if (options.m_connectionSpecified)
            viewer.OpenToHost(false, options.m_host_options, options.m_port);
        else
            viewer.OpenInteractive(false);

        if (viewer.ConnectionCount() == 0 && !viewer.m_listening)
            rc = viewer.m_exitCode;
        else
            rc = app.exec();
    }
    vnclog.Print(0, "Exiting\n");
    return rc;
}

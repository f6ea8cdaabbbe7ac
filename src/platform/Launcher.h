#pragma once
// Starting other programs and opening web pages. Programs are always started
// with an argument vector, never through a shell.

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace platform {

class Launcher {
public:
    virtual ~Launcher() = default;

    // Starts program detached; false when it could not be started.
    virtual bool start(const QString& program, const QStringList& args, const QString& workDir = {}) = 0;
    // Opens a URL with the desktop's handler; false when nothing took it.
    virtual bool openUrl(const QUrl& url) = 0;

    // As start, but the program is watched for a moment (StartWatchMs): one
    // that cannot be started, or that ends with an error within that time,
    // is a failure, and *error names the program and says why. A program
    // still running then is left to itself and outlives the caller.
    virtual bool startChecked(const QString& program, const QStringList& args, QString* error,
                              const QString& workDir = {});
    // As openUrl, with the opener watched as startChecked does.
    virtual bool openUrlChecked(const QUrl& url, QString* error);

    static Launcher& current();
    // Installs l (not owned); nullptr goes back to the real launcher.
    static void install(Launcher* l);
};

// Test launcher: records what would have been started.
class RecordingLauncher : public Launcher {
public:
    struct Start {
        QString program;
        QStringList args;
        QString workDir;
    };

    RecordingLauncher();            // installs itself
    ~RecordingLauncher() override;  // puts the real launcher back

    bool start(const QString& program, const QStringList& args, const QString& workDir = {}) override;
    bool openUrl(const QUrl& url) override;
    bool startChecked(const QString& program, const QStringList& args, QString* error,
                      const QString& workDir = {}) override;
    bool openUrlChecked(const QUrl& url, QString* error) override;

    QList<Start> starts;
    QList<QUrl> urls;
    bool result = true;   // what start and openUrl answer
    QString failure;      // the reason the checked forms give when result is false
};

// How long a started program is watched for an early failure.
constexpr int StartWatchMs = 2000;

// The real checked start (what the default launcher's startChecked does):
// the program's output goes to a file in the private temporary folder so
// that nothing ties the program to this process once the watch is over.
bool startWatched(const QString& program, const QStringList& args, const QString& workDir, int watchMs,
                  QString* error);

// The program that opens URLs on this platform: ZANTRO_URL_OPENER when set,
// else xdg-open (empty on Windows, where the shell opens them).
QString urlOpenerProgram();

} // namespace platform

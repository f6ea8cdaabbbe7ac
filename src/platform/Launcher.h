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

    QList<Start> starts;
    QList<QUrl> urls;
    bool result = true;   // what start and openUrl answer
};

} // namespace platform

#include "platform/Launcher.h"

#include <QDesktopServices>
#include <QProcess>
#include <cstdio>

namespace platform {

namespace {

class ProcessLauncher : public Launcher {
public:
    bool start(const QString& program, const QStringList& args, const QString& workDir) override
    {
        bool ok = QProcess::startDetached(program, args, workDir);
        if (!ok)
            std::fprintf(stderr, "cannot start %s\n", qPrintable(program));
        return ok;
    }

    bool openUrl(const QUrl& url) override
    {
        bool ok = QDesktopServices::openUrl(url);
        if (!ok)
            std::fprintf(stderr, "cannot open %s\n", qPrintable(url.toString()));
        return ok;
    }
};

Launcher* installed = nullptr;

} // namespace

Launcher& Launcher::current()
{
    static ProcessLauncher real;
    return installed ? *installed : real;
}

void Launcher::install(Launcher* l)
{
    installed = l;
}

RecordingLauncher::RecordingLauncher()
{
    Launcher::install(this);
}

RecordingLauncher::~RecordingLauncher()
{
    if (&Launcher::current() == this)
        Launcher::install(nullptr);
}

bool RecordingLauncher::start(const QString& program, const QStringList& args, const QString& workDir)
{
    starts.append({program, args, workDir});
    return result;
}

bool RecordingLauncher::openUrl(const QUrl& url)
{
    urls.append(url);
    return result;
}

} // namespace platform

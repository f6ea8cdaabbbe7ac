#pragma once
// A program the tests start (a peer server, an X tool), with plain fork and
// exec. QProcess starts its children with a clone call of its own that the
// thread sanitizer's fork handling never sees, after which the sanitizer
// loses the starting thread's lock events and reports races that are not
// there. Header only, so the benchmarks can use it without the test support
// library.

#include <QByteArray>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class ChildProgram {
public:
    enum class Output {
        Discard,    // /dev/null
        Inherit,    // the test program's own
        Pipe,       // read with Read/ReadLine; Wait keeps draining it (one
                    // pipe, shared when both outputs go there)
        File,       // appended to a file
        AsStdout,   // standard error only: where standard output goes
    };
    struct Options {
        QProcessEnvironment env;          // empty: the test program's own
        bool input = false;               // a pipe for Write, else /dev/null
        Output out = Output::Discard;
        QString outFile;
        Output err = Output::Inherit;
        QString errFile;
        QString workDir;                  // empty: the test program's own
    };

    ChildProgram() = default;
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;
    ~ChildProgram()
    {
        Stop();
        CloseFds();
    }

    // False when the program is not found or cannot be run (Error says why).
    // The child gets SIGKILL when the thread that started it ends, so a test
    // program that dies leaves nothing running.
    bool Start(const QString& program, const QStringList& args) { return Start(program, args, Options{}); }
    bool Start(const QString& program, const QStringList& args, const Options& o)
    {
        Stop();
        CloseFds();
        m_buffer.clear();
        m_status = -1;
        m_error.clear();

        QStringList path;
        const QString pathVar = o.env.isEmpty() ? qEnvironmentVariable("PATH") : o.env.value("PATH");
        if (!pathVar.isEmpty())
            path = pathVar.split(':', Qt::SkipEmptyParts);
        const QString exe = program.contains('/') ? program : QStandardPaths::findExecutable(program, path);
        if (exe.isEmpty()) {
            m_error = program + QStringLiteral(": not found");
            return false;
        }

        // Everything the child needs is made here: between fork and exec only
        // async-signal-safe calls are allowed.
        std::vector<std::string> argStore{QFile::encodeName(exe).toStdString()};
        for (const QString& a : args)
            argStore.push_back(a.toLocal8Bit().toStdString());
        std::vector<char*> argv;
        for (std::string& s : argStore)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore;
        std::vector<char*> envp;
        if (!o.env.isEmpty()) {
            for (const QString& kv : o.env.toStringList())
                envStore.push_back(kv.toLocal8Bit().toStdString());
            for (std::string& s : envStore)
                envp.push_back(s.data());
            envp.push_back(nullptr);
        }

        const QByteArray workDir = QFile::encodeName(o.workDir);
        int inFd = -1, outFd = -1, errFd = -1, pipeFd = -1;
        auto fail = [&](const QString& what) {
            m_error = what + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(errno));
            for (int fd : {inFd, outFd, errFd, pipeFd})
                if (fd >= 0)
                    ::close(fd);
            CloseFds();
            return false;
        };
        if (o.input) {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0)
                return fail(QStringLiteral("pipe"));
            inFd = p[0];
            m_in = p[1];
        } else if ((inFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) {
            return fail(QStringLiteral("/dev/null"));
        }
        auto target = [&](Output kind, const QString& file, int& fd) {
            switch (kind) {
            case Output::Discard: fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC); return fd >= 0;
            case Output::File:
                fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                return fd >= 0;
            case Output::Pipe:
                if (pipeFd < 0) {
                    int p[2];
                    if (::pipe2(p, O_CLOEXEC) != 0)
                        return false;
                    pipeFd = p[1];
                    m_out = p[0];
                    ::fcntl(m_out, F_SETFL, ::fcntl(m_out, F_GETFL) | O_NONBLOCK);
                }
                fd = -1;
                return true;
            case Output::Inherit:
            case Output::AsStdout: fd = -1; return true;
            }
            return false;
        };
        if (!target(o.out == Output::AsStdout ? Output::Discard : o.out, o.outFile, outFd))
            return fail(QStringLiteral("standard output"));
        if (!target(o.err, o.errFile, errFd))
            return fail(QStringLiteral("standard error"));
        const bool outToPipe = o.out == Output::Pipe, errToPipe = o.err == Output::Pipe;
        const bool errAsOut = o.err == Output::AsStdout;

        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0)
            return fail(QStringLiteral("pipe"));
        // A write to a child that has gone must fail, not end the test program.
        struct sigaction old {};
        if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
            ::signal(SIGPIPE, SIG_IGN);

        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(report[0]);
            ::close(report[1]);
            return fail(QStringLiteral("fork"));
        }
        if (pid == 0) {
#ifdef __linux__
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)   // the test program died before prctl
                ::_exit(127);
            // Nothing of the test program's (sockets, files) stays open in it.
            ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
#endif
            ::signal(SIGPIPE, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::dup2(inFd, 0);
            if (outToPipe)
                ::dup2(pipeFd, 1);
            else if (outFd >= 0)
                ::dup2(outFd, 1);
            if (errToPipe)
                ::dup2(pipeFd, 2);
            else if (errAsOut)
                ::dup2(1, 2);
            else if (errFd >= 0)
                ::dup2(errFd, 2);
            if (workDir.isEmpty() || ::chdir(workDir.constData()) == 0) {
                if (envp.empty())
                    ::execv(argv[0], argv.data());
                else
                    ::execve(argv[0], argv.data(), envp.data());
            }
            const int e = errno;
            [[maybe_unused]] ssize_t w = ::write(report[1], &e, sizeof e);
            ::_exit(127);
        }
        ::close(report[1]);
        for (int fd : {inFd, outFd, errFd, pipeFd})
            if (fd >= 0)
                ::close(fd);
        int childErrno = 0;
        ssize_t got;
        do
            got = ::read(report[0], &childErrno, sizeof childErrno);
        while (got < 0 && errno == EINTR);
        ::close(report[0]);
        m_pid = pid;
        if (got == ssize_t(sizeof childErrno)) {
            errno = childErrno;
            m_error = exe + QStringLiteral(": ") + QString::fromLocal8Bit(strerror(childErrno));
            int status;
            ::waitpid(pid, &status, 0);
            m_pid = -1;
            CloseFds();
            return false;
        }
        return true;
    }

    QString Error() const { return m_error; }
    pid_t Pid() const { return m_pid; }

    bool Running()
    {
        Reap(0);
        return m_pid > 0;
    }

    // True when the child has ended within ms (at once when it has already).
    bool Wait(int ms)
    {
        Reap(ms);
        return m_pid <= 0 && m_status != -1;
    }

    // Its exit code; -1 while it runs, when it never ran or a signal ended it.
    int ExitCode() const { return m_status != -1 && WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1; }
    // Ended by itself rather than by a signal.
    bool ExitedNormally() const { return m_status != -1 && WIFEXITED(m_status); }

    void Signal(int sig)
    {
        if (Running())
            ::kill(m_pid, sig);
    }

    // SIGTERM, then SIGKILL when it has not ended within graceMs.
    void Stop(int graceMs = 5000)
    {
        // m_pid is checked before each kill: kill(-1, ...) would reach every
        // process of the user.
        if (!Running())
            return;
        ::kill(m_pid, SIGTERM);
        Reap(graceMs);
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        Reap(5000);
    }

    // What the child wrote to the pipe so far and nobody has taken yet.
    QByteArray Read()
    {
        Drain(0);
        QByteArray all;
        all.swap(m_buffer);
        return all;
    }

    // The next line (without its newline); empty when none came within ms.
    QByteArray ReadLine(int ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const int nl = m_buffer.indexOf('\n');
            if (nl >= 0) {
                QByteArray line = m_buffer.left(nl);
                m_buffer.remove(0, nl + 1);
                return line;
            }
            const int left = Left(end);
            if (left <= 0 || m_out < 0)
                return {};
            Drain(std::min(left, 50));
        }
    }

    bool Write(const QByteArray& data)
    {
        qsizetype done = 0;
        while (m_in >= 0 && done < data.size()) {
            const ssize_t n = ::write(m_in, data.constData() + done, size_t(data.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += n;
        }
        return m_in >= 0;
    }

    void CloseInput()
    {
        if (m_in >= 0)
            ::close(m_in);
        m_in = -1;
    }

private:
    using Clock = std::chrono::steady_clock;

    static int Left(Clock::time_point end)
    {
        return int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    }

    // Waits up to ms for the child to end, reading its pipe meanwhile so a
    // child that writes much never blocks on it.
    void Reap(int ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (m_pid > 0) {
            int status;
            const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid || (r < 0 && errno == ECHILD)) {
                m_status = r == m_pid ? status : -1;
                m_pid = -1;
                Drain(0);
                return;
            }
            const int left = Left(end);
            if (left <= 0)
                return;
            if (m_out >= 0) {
                Drain(std::min(left, 10));
            } else {
                const timespec pause{0, std::min(left, 10) * 1000000L};
                ::nanosleep(&pause, nullptr);
            }
        }
    }

    // Reads what the pipe holds, waiting up to ms for the first piece.
    void Drain(int ms)
    {
        if (m_out < 0)
            return;
        pollfd p{m_out, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(m_out, chunk, sizeof chunk);
            if (n > 0) {
                m_buffer.append(chunk, n);
                continue;
            }
            if (n == 0) {   // every writer has closed it
                ::close(m_out);
                m_out = -1;
            }
            return;
        }
    }

    void CloseFds()
    {
        for (int* fd : {&m_in, &m_out})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }

    pid_t m_pid = -1;
    int m_status = -1;
    int m_in = -1;
    int m_out = -1;
    QByteArray m_buffer;
    QString m_error;
};

} // namespace testsupport

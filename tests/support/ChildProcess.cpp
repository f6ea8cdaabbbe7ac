#include "ChildProcess.h"

#include <csignal>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace testsupport {

void endWithTestProgram(QProcess& p, std::function<void()> more)
{
#ifdef __linux__
    const pid_t parent = getpid();
    p.setChildProcessModifier([parent, more] {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The test program may have died between fork and prctl.
        if (getppid() != parent)
            _exit(127);
        if (more)
            more();
    });
#else
    (void)p;
    (void)more;
#endif
}

}  // namespace testsupport

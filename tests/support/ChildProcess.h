#pragma once

#include <QProcess>

#include <functional>

namespace testsupport {

// Makes the process started next by p end when the test program ends in any
// way (a failed assertion that aborts, a crash, a time-out kill): the kernel
// sends it SIGKILL when the starting thread is gone. Call before start();
// then runs more in the child before the program starts.
void endWithTestProgram(QProcess& p, std::function<void()> more = {});

}  // namespace testsupport

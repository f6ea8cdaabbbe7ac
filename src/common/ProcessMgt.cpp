/*
 * Turns exeName into the platform's program file name, then kills processes by that name.
 */
#include "ProcessMgt.h"

#include "platform/Paths.h"
#include "platform/Processes.h"

void KillProcess(const QString& exeName)
{
    platform::killProcessesByName(platform::programFileName(exeName));
}

// Screen traffic pauses while the file-transfer window is in front: its
// packets would otherwise interleave with update data, and a server that
// answers a transfer only in part then falls out of step.

#include "syncview/session/RfbSession.h"

bool RfbSession::TransferExclusive()
{
    std::lock_guard<std::mutex> g(m_ftLock);
    return m_fileTransfer && m_fileTransfer->IsExclusive();
}

void RfbSession::PostUpdateTrigger()
{
    Post([](RfbSession& s) {
        if (s.m_running)
            s.FinishUpdate();
    });
}

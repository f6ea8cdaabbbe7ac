#pragma once
// The connection's reader thread: reads and decodes server messages.
// Started undetached; joining it also frees it.

#include <omnithread.h>

class ClientConnection;

class ReaderThread : public omni_thread {
public:
    explicit ReaderThread(ClientConnection* cc) : cc(cc) {}
    void Start() { start_undetached(); }

private:
    void* run_undetached(void*) override;
    ClientConnection* cc;
};

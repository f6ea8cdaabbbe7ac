// Test data-stream plugin whose restore breaks: XOR with 0x5A both ways, but
// step 2 of a restore fails once more than BROKENRESTORE_LIMIT bytes (read
// from the environment at Startup) would have been restored.

#include "syncview/plugin/DSMPluginApi.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
// Scratch buffers and counters shared by every call: g_tx holds the last transformed output, g_rx
// the bytes waiting to be restored, and g_restored counts restored bytes against g_limit.
std::vector<unsigned char> g_tx, g_rx;
long g_limit = 0;
long g_restored = 0;
}

// atol gives 0 for an unset or non-numeric limit, so every non-empty restore then fails. The
// counter starts over here, so each Startup gives the limit afresh.
DSM_EXPORT int Startup(void)
{
    const char* limit = std::getenv("BROKENRESTORE_LIMIT");
    g_limit = limit ? std::atol(limit) : 0;
    g_restored = 0;
    return 1;
}

DSM_EXPORT int Shutdown(void) { return 1; }

// Any non-null parameter string is accepted and ignored.
DSM_EXPORT int SetParams(void*, char* params) { return params ? 1 : 0; }

// One byte holding an empty string, allocated with new[] so that FreeBuffer's delete[] matches it.
DSM_EXPORT char* GetParams(void)
{
    char* p = new char[1];
    p[0] = 0;
    return p;
}

DSM_EXPORT void FreeBuffer(unsigned char* buffer) { delete[] reinterpret_cast<char*>(buffer); }

DSM_EXPORT char* Description(void)
{
    static char d[] = "BrokenRestore,1.0.0,13-12-2026,Zantro,brokenrestore.dsm";
    return d;
}

DSM_EXPORT unsigned char* TransformBuffer(unsigned char* data, int len, int* outLen)
{
    if (len < 0 || !outLen)
        return nullptr;
    // The output lives in g_tx, so the returned pointer only holds its bytes until the next
    // TransformBuffer call. The extra byte keeps the buffer non-empty for len 0.
    g_tx.resize(static_cast<size_t>(len) + 1);
    for (int i = 0; i < len; ++i)
        g_tx[static_cast<size_t>(i)] = data[i] ^ 0x5A;
    *outLen = len;
    return g_tx.data();
}

// Restore runs in two calls. With dest null it only sizes g_rx to |len| + 1 and hands it out for
// the caller to fill with received bytes. With dest set, it XORs len bytes from g_rx into dest.
DSM_EXPORT unsigned char* RestoreBuffer(unsigned char* dest, int len, int* outLen)
{
    if (!outLen)
        return nullptr;
    if (!dest) {
        // A negative length in the sizing call is taken by its magnitude: -8 sizes g_rx to 9.
        const int n = len < 0 ? -len : len;
        g_rx.resize(static_cast<size_t>(n) + 1);
        *outLen = n;
        return g_rx.data();
    }
    // Step 2 fails when the length is negative, when it is longer than the last sizing call
    // allowed, or when it would pass the limit. With a limit of 100, restores of 60 and then 50
    // give 110 > 100, so the second returns nullptr and g_restored stays 60.
    if (len < 0 || static_cast<size_t>(len) + 1 > g_rx.size() || g_restored + len > g_limit)
        return nullptr;
    for (int i = 0; i < len; ++i)
        dest[i] = g_rx[static_cast<size_t>(i)] ^ 0x5A;
    g_restored += len;
    *outLen = len;
    return dest;
}

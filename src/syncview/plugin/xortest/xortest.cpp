// Test data-stream plugin: XOR with a repeating key, counted per direction so
// that block boundaries on the two sides need not match.
//
// Key: the single byte 0x5A, or, for the variant that wants the VNC password
// ("VNCPasswordNeeded"), the password bytes. Byte i of a direction's stream
// is XORed with key[i % key length]; Reset starts both counts again.
//
// Variants (compile definitions):
//   XORTEST_PASSWORD   Description asks for the VNC password; no "Config"
//                      export (configured through SetParams); password
//                      "refuse" is refused
//   XORTEST_INTERFACE  exports CreateIntegratedPluginInterface; the object
//                      keeps its own counts and answers plugin authentication:
//                      one round, response = challenge XOR passphrase
//                      (repeating), a passphrase is needed first
//   XORTEST_NO_FREEBUFFER  lacks a required export
//   XORTEST_STARTUP_FAILS  Startup returns -1
//
// XorTestStats (extra export) reports calls for tests.

#include "syncview/plugin/DSMPluginApi.h"

#include <cstring>
#include <string>
#include <vector>

#ifndef XORTEST_FILE
#define XORTEST_FILE "xortest.dsm"
#endif

namespace {

struct XorStream {
    std::string key = std::string(1, '\x5a');
    unsigned long long txPos = 0;
    unsigned long long rxPos = 0;
    std::vector<unsigned char> txBuf;
    std::vector<unsigned char> rxBuf;

    unsigned char* transform(const unsigned char* data, int len, int* outLen)
    {
        if (len < 0 || !outLen)
            return nullptr;
        txBuf.resize(static_cast<size_t>(len) + 1);   // never a null data() for len 0
        for (int i = 0; i < len; ++i)
            txBuf[i] = data[i] ^ static_cast<unsigned char>(key[(txPos + i) % key.size()]);
        txPos += static_cast<unsigned>(len);
        *outLen = len;
        return txBuf.data();
    }

    unsigned char* restore(unsigned char* dest, int len, int* outLen)
    {
        if (!outLen)
            return nullptr;
        if (!dest) {
            const int n = len < 0 ? -len : len;   // same length both ways
            rxBuf.resize(static_cast<size_t>(n) + 1);
            *outLen = n;
            return rxBuf.data();
        }
        if (len < 0 || static_cast<size_t>(len) + 1 > rxBuf.size())
            return nullptr;
        for (int i = 0; i < len; ++i)
            dest[i] = rxBuf[i] ^ static_cast<unsigned char>(key[(rxPos + i) % key.size()]);
        rxPos += static_cast<unsigned>(len);
        *outLen = len;
        return dest;
    }
};

XorStream g_stream;
std::string g_params;
int g_startups = 0;
int g_shutdowns = 0;
int g_configs = 0;

bool applyParams(const char* params)
{
    if (!params)
        return false;
    g_params = params;
    ++g_configs;
#ifdef XORTEST_PASSWORD
    const std::string pw = g_params.substr(0, g_params.find(','));
    if (pw.empty() || pw == "refuse" || pw == "NoPassword")
        return false;
    g_stream.key = pw;
#endif
    g_stream.txPos = g_stream.rxPos = 0;
    return true;
}

#ifdef XORTEST_INTERFACE
class XorInterface : public IDSMPluginInterface {
public:
    XorInterface() { stream_.key = g_stream.key; }

    unsigned char* TransformBuffer(unsigned char* data, int len, int* outLen) override
    {
        return stream_.transform(data, len, outLen);
    }
    unsigned char* RestoreBuffer(unsigned char* dest, int len, int* outLen) override
    {
        return stream_.restore(dest, len, outLen);
    }
    const char* DescribeCurrentSettings() override { return "XOR test interface"; }
    bool SetPassphrase(const char* p) override
    {
        passphrase_ = p ? p : "";
        return true;
    }
    bool PermitsLongPassphrase() override { return true; }
    bool HandleChallenge(int, const unsigned char* data, int len, bool* needPassphrase) override
    {
        if (!data || len <= 0) {
            error_ = "empty challenge";
            return false;
        }
        challenge_.assign(data, data + len);
        *needPassphrase = passphrase_.empty();
        return true;
    }
    bool GetResponse(int, unsigned char** data, int* len) override
    {
        if (passphrase_.empty() || challenge_.empty()) {
            error_ = "no passphrase";
            return false;
        }
        auto* r = new unsigned char[challenge_.size()];
        for (size_t i = 0; i < challenge_.size(); ++i)
            r[i] = challenge_[i] ^ static_cast<unsigned char>(passphrase_[i % passphrase_.size()]);
        *data = r;
        *len = static_cast<int>(challenge_.size());
        return true;
    }
    void FreeMemory(void* p) override { delete[] static_cast<unsigned char*>(p); }
    bool MoreRounds(int) override { return false; }
    void HandshakeComplete(bool accepted) override { accepted_ = accepted; }
    const char* LastError() override { return error_.c_str(); }

private:
    XorStream stream_;
    std::string passphrase_;
    std::vector<unsigned char> challenge_;
    std::string error_;
    bool accepted_ = false;
};
#endif

} // namespace

DSM_EXPORT int Startup(void)
{
    ++g_startups;
#ifdef XORTEST_STARTUP_FAILS
    return -1;
#else
    return 1;
#endif
}

DSM_EXPORT int Shutdown(void)
{
    ++g_shutdowns;
    return 1;
}

DSM_EXPORT int SetParams(void*, char* params)
{
    return applyParams(params) ? 1 : 0;
}

DSM_EXPORT char* GetParams(void)
{
    char* p = new char[g_params.size() + 1];
    std::memcpy(p, g_params.c_str(), g_params.size() + 1);
    return p;
}

DSM_EXPORT unsigned char* TransformBuffer(unsigned char* data, int len, int* transformedLen)
{
    return g_stream.transform(data, len, transformedLen);
}

DSM_EXPORT unsigned char* RestoreBuffer(unsigned char* dest, int len, int* outLen)
{
    return g_stream.restore(dest, len, outLen);
}

#ifndef XORTEST_NO_FREEBUFFER
DSM_EXPORT void FreeBuffer(unsigned char* buffer)
{
    delete[] reinterpret_cast<char*>(buffer);
}
#endif

DSM_EXPORT char* Description(void)
{
#ifdef XORTEST_PASSWORD
    static char d[] = "VNCPasswordNeeded,XorTest,1.0.0,13-12-2026,Zantro," XORTEST_FILE;
#else
    static char d[] = "XorTest,1.0.0,13-12-2026,Zantro," XORTEST_FILE;
#endif
    return d;
}

DSM_EXPORT int Reset(void)
{
    g_stream.txPos = g_stream.rxPos = 0;
    return 1;
}

#ifndef XORTEST_PASSWORD
DSM_EXPORT int Config(void*, char* params, int, char**)
{
    return applyParams(params) ? 1 : 0;
}
#endif

#ifdef XORTEST_INTERFACE
DSM_EXPORT IDSMPluginInterface* CreateIntegratedPluginInterface(void)
{
    return new XorInterface;
}
#endif

// counts: startups, shutdowns, configurations
DSM_EXPORT void XorTestStats(int* out)
{
    out[0] = g_startups;
    out[1] = g_shutdowns;
    out[2] = g_configs;
}

#pragma once
// The binary contract between the viewer and a data-stream plugin ("*.dsm",
// a shared library). Plugins export the functions below by name with C
// linkage; the optional creators hand out a per-connection object.
//
// Buffers returned by TransformBuffer and RestoreBuffer belong to the plugin
// and stay valid until the next call of the same function (on the same
// object). Text returned by Description and GetParams belongs to the plugin;
// GetParams text is handed back through FreeBuffer.
//
// Restoring works in two steps:
//   step 1: RestoreBuffer(nullptr, n, &t) with n > 0: the caller wants n
//           restored bytes; the plugin returns a buffer for the transformed
//           form and sets t to how many transformed bytes to put into it.
//           With n < 0 the caller already holds -n transformed bytes (a whole
//           block); the buffer then takes exactly those (t = -n).
//   step 2: RestoreBuffer(dest, t, &r): restores the t bytes held in the
//           step-1 buffer into dest and sets r to the restored count.
// A restored block is never longer than its transformed form, so dest of
// t bytes is always enough. A null return means failure.

#include <cstdint>

#if defined(_WIN32)
#define DSM_EXPORT extern "C" __declspec(dllexport)
#else
#define DSM_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Per-connection plugin object, made by "CreatePluginInterface" or
// "CreateIntegratedPluginInterface". Same buffer rules as the exports.
class IDSMPluginInterface {
public:
    virtual ~IDSMPluginInterface() = default;

    virtual unsigned char* TransformBuffer(unsigned char* data, int len, int* transformedLen) = 0;
    virtual unsigned char* RestoreBuffer(unsigned char* dest, int len, int* outLen) = 0;
    // Short description of the current encryption, for the status window.
    virtual const char* DescribeCurrentSettings() = 0;

    // --- plugin authentication (security types 114 and 115) -----------------
    // Passphrase for the key exchange; "" first, then what the user typed.
    virtual bool SetPassphrase(const char* passphrase) = 0;
    virtual bool PermitsLongPassphrase() = 0;
    // Processes the server's challenge of this round. On success
    // *needPassphrase tells that the step must be repeated with a passphrase
    // (none given yet, or the given one failed).
    virtual bool HandleChallenge(int round, const unsigned char* data, int len, bool* needPassphrase) = 0;
    // The response of this round; released with FreeMemory.
    virtual bool GetResponse(int round, unsigned char** data, int* len) = 0;
    virtual void FreeMemory(void* p) = 0;
    // Whether another round follows the given one.
    virtual bool MoreRounds(int round) = 0;
    // Told the SecurityResult of type 114 (true: accepted).
    virtual void HandshakeComplete(bool accepted) = 0;
    // Error text of the last failed step.
    virtual const char* LastError() = 0;
};

extern "C" {
// Required exports.
typedef int (*DSM_Startup)(void);                                  // < 0: failure
typedef int (*DSM_Shutdown)(void);
typedef int (*DSM_SetParams)(void* window, char* params);          // < 1: failure
typedef char* (*DSM_GetParams)(void);
typedef unsigned char* (*DSM_TransformBuffer)(unsigned char* data, int len, int* transformedLen);
typedef unsigned char* (*DSM_RestoreBuffer)(unsigned char* dest, int len, int* outLen);
typedef void (*DSM_FreeBuffer)(unsigned char* buffer);
// Optional exports.
typedef char* (*DSM_Description)(void);   // "name,version,date,author,file"
typedef int (*DSM_Reset)(void);
typedef int (*DSM_Config)(void* window, char* params, int, char**);  // < 1: failure
typedef IDSMPluginInterface* (*DSM_CreatePluginInterface)(void);
typedef IDSMPluginInterface* (*DSM_CreateIntegratedPluginInterface)(void);
}

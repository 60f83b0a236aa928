// Pieces shared by the tests' stand-ins for Schannel behind the TLS transport's SSPI function
// table: tokens in memory the transport frees with FreeContextBuffer, and the first handshake
// call, which makes the client's hello.
#pragma once

#include <windows.h>
#define SECURITY_WIN32
#include <security.h>

#include <cstring>

namespace testsupport {

// A copy of text (without its terminator) in LocalAlloc memory; *size receives its length.
inline void* AllocSspiText(const char* text, unsigned long* size) {
    *size = static_cast<unsigned long>(std::strlen(text));
    void* memory = ::LocalAlloc(LMEM_FIXED, *size);
    std::memcpy(memory, text, *size);
    return memory;
}

inline SECURITY_STATUS SEC_ENTRY FreeSspiText(void* buffer) {
    ::LocalFree(buffer);
    return SEC_E_OK;
}

// InitializeSecurityContext's first call: a new context and the hello "CLIENT-HELLO".
inline SECURITY_STATUS ClientHello(PCtxtHandle newContext, PSecBufferDesc output) {
    if (newContext != nullptr) {
        newContext->dwLower = 7;
        newContext->dwUpper = 7;
    }
    output->pBuffers[0].pvBuffer = AllocSspiText("CLIENT-HELLO", &output->pBuffers[0].cbBuffer);
    return SEC_I_CONTINUE_NEEDED;
}

}  // namespace testsupport

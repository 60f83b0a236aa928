#define ORVEL_LOG_FILE L"DownLoaderManager.cpp"

#include "portal/DownLoaderManager.h"

#include <cstdlib>
#include <cstring>

#include <shlwapi.h>

#include "common/Loglib.h"
#include "common/RegistryWatch.h"
#include "common/SecretMask.h"
#include "common/Utility.h"
#include "tunnel/CSSLTransportManager.h"
#include "tunnel/GatewayAddressCache.h"

using OrvelSocket::CSocketIOBuffer;

namespace {

constexpr size_t kChunk = 1024;

// The wait of the next read: one read's time-out, cut at the reply's deadline; 0 once the
// deadline has passed.
DWORD NextReadWait(DWORD deadline) {
    const DWORD now = ::GetTickCount();
    if (static_cast<LONG>(deadline - now) <= 0) {
        return 0;
    }
    const DWORD left = deadline - now;
    return left < kPortalReadTimeoutMs ? left : kPortalReadTimeoutMs;
}

// Reads one chunk of at most 1024 bytes and appends it to data; false (logged) on failure or
// once the reply's time is up. *length receives the chunk's size.
bool ReadChunk(ITunnelDataTransport* transport, DWORD deadline, std::string* data, size_t* length) {
    *length = 0;
    const DWORD wait = NextReadWait(deadline);
    if (wait == 0) {
        ORVEL_LOGA(LOG_ERROR, "DownLoadFile: the reply took longer than %u ms\n",
                   static_cast<unsigned>(kPortalReplyTimeLimitMs));
        return false;
    }
    CSocketIOBuffer* buffer = nullptr;
    if (!transport->ReadSync(kChunk, &buffer, wait) || buffer == nullptr) {
        ORVEL_LOGA(LOG_ERROR, "DownLoadFile: Recv data from SP failed!\n");
        return false;
    }
    *length = buffer->GetUsed();
    data->append(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetUsed());
    buffer->Release();
    return true;
}

// The Content-Length of a head; 0 when missing or not a number, -1 when absurdly large.
long long ContentLength(const ReplyHead& head) {
    if (!head.HasHeader("Content-Length")) {
        return 0;
    }
    const std::string value = head.Header("Content-Length");
    char* end = nullptr;
    const long long length = std::strtoll(value.c_str(), &end, 10);
    if (end == value.c_str() || length < 0) {
        return 0;
    }
    return length;
}

// A body sent in chunks: decoded as it arrives (first holds the bytes that came with the head),
// within the reply's deadline and the body cap. False (logged) on malformed framing.
bool ReadChunkedBody(ITunnelDataTransport* transport, DWORD deadline, const std::string& first,
                     std::string* body) {
    ChunkedDecoder decoder(kMaxReplyBody);
    body->clear();
    std::string received = first;
    for (;;) {
        const ChunkedDecoder::State state = decoder.Feed(received.data(), received.size(), body);
        if (state == ChunkedDecoder::State::Done) {
            return true;
        }
        if (state == ChunkedDecoder::State::Failed) {
            ORVEL_LOGA(LOG_ERROR,
                       "DownLoadFile: the chunked reply body is malformed or longer than %u "
                       "bytes\n",
                       static_cast<unsigned>(kMaxReplyBody));
            body->clear();
            return false;
        }
        received.clear();
        size_t length = 0;
        if (!ReadChunk(transport, deadline, &received, &length)) {
            body->clear();
            return false;
        }
    }
}

// One reply: its head and its body. False (logged) when it cannot be read within its bounds.
bool ReadReply(ITunnelDataTransport* transport, ReplyHead* head, std::string* body) {
    const DWORD deadline = ::GetTickCount() + kPortalReplyTimeLimitMs;
    std::string received;
    size_t end;
    for (;;) {
        end = received.find("\r\n\r\n");
        if (end != std::string::npos) {
            break;
        }
        if (received.size() > kMaxReplyHead) {
            ORVEL_LOGA(LOG_ERROR, "DownLoadFile: the reply head is longer than %u bytes\n",
                       static_cast<unsigned>(kMaxReplyHead));
            return false;
        }
        size_t length = 0;
        if (!ReadChunk(transport, deadline, &received, &length)) {
            return false;
        }
    }
    head->SetText(received.substr(0, end + 4).c_str());
    if (head->IsChunked()) {
        return ReadChunkedBody(transport, deadline, received.substr(end + 4), body);
    }
    *body = received.substr(end + 4);

    const long long announced = ContentLength(*head);
    if (announced > static_cast<long long>(kMaxReplyBody) || body->size() > kMaxReplyBody) {
        ORVEL_LOGA(LOG_ERROR, "DownLoadFile: the reply body is longer than %u bytes\n",
                   static_cast<unsigned>(kMaxReplyBody));
        return false;
    }
    long long remaining = announced - static_cast<long long>(body->size());
    while (remaining > 0) {
        size_t length = 0;
        if (!ReadChunk(transport, deadline, body, &length)) {
            return false;
        }
        remaining -= static_cast<long long>(length);
    }
    if (remaining < 0) {
        // More than announced, or nothing announced: the body is what came with the head (or
        // the announced part). The rest is drained until a short chunk, the peer's close, a
        // quiet connection or the reply's deadline; none of those fails the reply.
        if (announced > 0) {
            body->resize(static_cast<size_t>(announced));
        }
        std::string drained;
        size_t length = kChunk;
        while (length >= kChunk && drained.size() <= kMaxReplyBody) {
            const DWORD wait = NextReadWait(deadline);
            CSocketIOBuffer* buffer = nullptr;
            if (wait == 0 || !transport->ReadSync(kChunk, &buffer, wait) || buffer == nullptr) {
                if (NextReadWait(deadline) == 0) {
                    ORVEL_LOGA(LOG_WARNING, "DownLoadFile: the reply drain stopped after %u ms\n",
                               static_cast<unsigned>(kPortalReplyTimeLimitMs));
                }
                break;
            }
            length = buffer->GetUsed();
            drained.append(reinterpret_cast<const char*>(buffer->GetData()), length);
            buffer->Release();
        }
    }
    return true;
}

const wchar_t kDefaultUrlBase[] = L"/prx/000/http/localhost/client_sec/l3vpn/";
const wchar_t kUrlLocationKey[] = L"SOFTWARE\\VPN";

// The registry's "VX_URL_Location" when it holds at least two characters, else empty.
std::wstring ReadUrlLocation() {
    wchar_t value[260] = {};
    DWORD size = sizeof(value) - sizeof(wchar_t);  // room for a terminator the value may lack
    DWORD type = 0;
    const DWORD result =
        ::SHGetValueW(HKEY_LOCAL_MACHINE, kUrlLocationKey, L"VX_URL_Location", &type, value, &size);
    if (result == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) &&
        ::wcslen(value) >= 2) {
        return value;
    }
    return std::wstring();
}

// The URL base of the request: the registry's "VX_URL_Location" when it holds at least two
// characters, else the caller's, else the default. The value is read again only after its key
// changed.
std::wstring ChooseUrlBase(const wchar_t* urlBase) {
    static WatchedRegistryValue<std::wstring> location(HKEY_LOCAL_MACHINE, kUrlLocationKey);
    const std::wstring value = location.Get(ReadUrlLocation);
    if (!value.empty()) {
        ORVEL_LOG(LOG_INFO, L"we set the url from reg:%s\n", value.c_str());
        return value;
    }
    if (urlBase != nullptr && *urlBase != L'\0') {
        return urlBase;
    }
    return kDefaultUrlBase;
}

// Appends bytes to a BSTR used as a byte string.
bool AppendBytes(BSTR* body, const std::string& bytes) {
    const UINT old = *body ? ::SysStringByteLen(*body) : 0;
    BSTR grown = ::SysAllocStringByteLen(nullptr, static_cast<UINT>(old + bytes.size()));
    if (grown == nullptr) {
        return false;
    }
    if (old != 0) {
        std::memcpy(grown, *body, old);
    }
    std::memcpy(reinterpret_cast<char*>(grown) + old, bytes.data(), bytes.size());
    ::SysFreeString(*body);
    *body = grown;
    return true;
}

}  // namespace

RoadResult DownLoaderManager::DownLoadFileToBSTR(const char* cookie, const char* host,
                                                 const char* path, uint16_t port, BSTR* body,
                                                 PortalRequestContext* context,
                                                 const wchar_t* urlBase) {
    PortalRequestContext direct;  // a caller without a context goes straight to the gateway
    PortalRequestContext& road = context != nullptr ? *context : direct;
    const std::string gatewayHost = host ? host : "";
    RefPtr<CSSLDataTransport> transport = SecurityGateway(host, port, road, context != nullptr);
    if (!transport) {
        return road.lastError;
    }
    // The call owns the transport it was given; it is closed when the call ends, and the
    // gateway's remembered address goes with it unless the gateway answered over it.
    struct CloseOnExit {
        CSSLDataTransport* transport;
        const std::string& host;
        uint16_t port;
        bool served;
        ~CloseOnExit() {
            if (!served) {
                ForgetGatewayAddress(host, port);
            }
            transport->Close();
        }
    } closing{transport.Get(), gatewayHost, port, false};

    ORVEL_LOG(LOG_INFO, L"DownLoadFileToBSTR: lpDownloadURL is %s\n",
              MaskSessionValues(urlBase ? urlBase : L"").c_str());
    const std::string target =
        WideToMultiByteString(ChooseUrlBase(urlBase), CP_ACP) + (path ? path : "");
    const std::string request = BuildPortalRequest(target, host ? host : "", cookie ? cookie : "");
    ORVEL_LOGA(LOG_INFO, "DownLoadFile: Request: %s\n", MaskHttpSecretsA(request).c_str());

    std::string finalRequest, replyHead, replyBody;
    if (!DownLoadWeb(transport.Get(), request, &finalRequest, &replyHead, &replyBody)) {
        ORVEL_LOGA(LOG_INFO, "DownLoadFile: DownLoadWeb failed\n");
        return road.lastError = RoadResult::Of(RoadStatus::kExchangeFailed);
    }
    ORVEL_LOGA(LOG_INFO, "DownLoadFile: DownLoadWeb finished\n");
    // The gateway answered over this tunnel: its address stays remembered for the next request.
    closing.served = true;

    RequestHead first, last;
    first.SetText(request.c_str());
    last.SetText(finalRequest.c_str());
    if (first.Path() != last.Path()) {
        ORVEL_LOGA(LOG_ERROR, "DownLoadFile: Down file failed. Src = %s. Real = %s\n",
                   MaskSessionValuesA(first.Path()).c_str(),
                   MaskSessionValuesA(last.Path()).c_str());
        return road.lastError = RoadResult::Of(RoadStatus::kPathChanged);
    }
    if (body == nullptr || !AppendBytes(body, replyBody)) {
        ORVEL_LOGA(LOG_ERROR, "DownLoadFile: the reply body cannot be kept\n");
        return road.lastError = RoadResult::Of(RoadStatus::kExchangeFailed);
    }
    return RoadResult::Ok();
}

bool DownLoaderManager::DownLoadWeb(ITunnelDataTransport* transport, const std::string& request,
                                    std::string* finalRequest, std::string* replyHead,
                                    std::string* body) {
    if (transport == nullptr || request.empty() || finalRequest == nullptr ||
        replyHead == nullptr || body == nullptr) {
        ORVEL_LOGA(LOG_ERROR, "DownLoadFile: The pointer is null!\n");
        return false;
    }
    std::string current = request;
    for (int redirects = 0;; ++redirects) {
        if (!transport->WriteSync(current.data(), current.size(), kPortalWriteTimeoutMs)) {
            ORVEL_LOGA(LOG_ERROR, "DownLoadFile: Send data to SP failed!\n");
            return false;
        }
        ORVEL_LOGA(LOG_INFO, "DownLoadFile: Send data to SP success!\n");
        *finalRequest = current;

        ReplyHead head;
        std::string replyBody;
        if (!ReadReply(transport, &head, &replyBody)) {
            return false;
        }
        *replyHead = head.Text();

        const int status = head.AnalyzeReplyHead();
        if (status == 200) {
            ORVEL_LOGA(LOG_INFO, "DownLoadFile: Request web successfully. Location = %s\n",
                       MaskHttpSecretsA(*finalRequest).c_str());
            *body = std::move(replyBody);
            return true;
        }
        if (status != 301 && status != 302) {
            ORVEL_LOGA(LOG_INFO, "DownLoadFile: The replay value of web is wrong. Web = %s\n",
                       MaskHttpSecretsA(head.Text()).c_str());
            return false;
        }
        if (redirects >= kMaxRedirects) {
            ORVEL_LOGA(LOG_ERROR, "DownLoadFile: more than %d redirects\n", kMaxRedirects);
            return false;
        }
        RequestHead sent;
        sent.SetText(current.c_str());
        current = BuildRedirectRequest(sent, head);
    }
}

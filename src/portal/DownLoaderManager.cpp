#define ORVEL_LOG_FILE L"DownLoaderManager.cpp"

#include "portal/DownLoaderManager.h"

#include <cstdlib>

#include "common/Loglib.h"
#include "common/SecretMask.h"

using OrvelSocket::CSocketIOBuffer;

namespace {

constexpr size_t kChunk = 1024;

// Reads one chunk of at most 1024 bytes and appends it to data; false (logged) on failure or
// once the reply's time is up. *length receives the chunk's size.
bool ReadChunk(ITunnelDataTransport* transport, DWORD deadline, std::string* data, size_t* length) {
    *length = 0;
    const DWORD now = ::GetTickCount();
    if (static_cast<LONG>(deadline - now) <= 0) {
        ORVEL_LOGA(LOG_ERROR, "DownLoadFile: the reply took longer than %u ms\n",
                   static_cast<unsigned>(kPortalReplyTimeLimitMs));
        return false;
    }
    const DWORD left = deadline - now;
    CSocketIOBuffer* buffer = nullptr;
    if (!transport->ReadSync(kChunk, &buffer,
                             left < kPortalReadTimeoutMs ? left : kPortalReadTimeoutMs) ||
        buffer == nullptr) {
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
    if (head.Text().find("Content-Length: ") == std::string::npos) {
        return 0;
    }
    const std::string value = head.Header("Content-Length: ");
    char* end = nullptr;
    const long long length = std::strtoll(value.c_str(), &end, 10);
    if (end == value.c_str() || length < 0) {
        return 0;
    }
    return length;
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
        // the announced part). The rest is drained until a short chunk, the peer's close or a
        // quiet connection; none of those fails the reply.
        if (announced > 0) {
            body->resize(static_cast<size_t>(announced));
        }
        std::string drained;
        size_t length = kChunk;
        while (length >= kChunk && drained.size() <= kMaxReplyBody) {
            CSocketIOBuffer* buffer = nullptr;
            if (!transport->ReadSync(kChunk, &buffer, kPortalReadTimeoutMs) || buffer == nullptr) {
                break;
            }
            length = buffer->GetUsed();
            drained.append(reinterpret_cast<const char*>(buffer->GetData()), length);
            buffer->Release();
        }
    }
    return true;
}

}  // namespace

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

#define ORVEL_LOG_FILE L"HttpDownloader.cpp"

#include "portal/HttpDownloader.h"

#include "common/Loglib.h"
#include "common/Utility.h"
#include "portal/DownLoaderManager.h"

CHttpDownloader::HttpRequestCookie::HttpRequestCookie()
    : done(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

CHttpDownloader::HttpRequestCookie::~HttpRequestCookie() {
    if (done != nullptr) {
        ::CloseHandle(done);
    }
    ::SysFreeString(body);
}

CHttpDownloader::CHttpDownloader() = default;

CHttpDownloader::~CHttpDownloader() = default;

HRESULT CHttpDownloader::Init(const wchar_t* host, bool direct) {
    m_noProxy = direct;
    m_useWinHttp = direct;
    if (!direct) {
        m_host = host != nullptr ? host : L"";
    }
    return S_OK;
}

uint32_t CHttpDownloader::Download(const wchar_t* cookie, const wchar_t* path, uint16_t port,
                                   HANDLE /*stopEvent*/, BSTR* body, uint32_t* errorOut,
                                   ProxySettings* proxySettings, const wchar_t* urlBase) {
    const std::string narrowPath = WideToMultiByteString(path != nullptr ? path : L"", CP_ACP);
    const std::string narrowHost = WideToMultiByteString(m_host, CP_ACP);
    const std::string narrowCookie =
        WideToMultiByteString(cookie != nullptr ? cookie : L"", CP_ACP);
    DownLoaderManager manager;
    const uint32_t result =
        manager.DownLoadFileToBSTR(narrowCookie.c_str(), narrowHost.c_str(), narrowPath.c_str(),
                                   port, body, proxySettings, urlBase);
    if (result == 0) {
        return 0;
    }
    if (errorOut != nullptr) {
        *errorOut = result;
    }
    return 1;
}

HRESULT CHttpDownloader::Close() {
    return S_OK;
}

void CHttpDownloader::OnRequestComplete(HRESULT, BSTR*, const std::vector<std::wstring>&, void*) {}

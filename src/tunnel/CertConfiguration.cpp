#define ORVEL_LOG_FILE L"configfile.cpp"
#include "tunnel/CertConfiguration.h"

#include <shlobj.h>

#include <cwchar>
#include <vector>

#include "common/Loglib.h"
#include "common/Utility.h"

namespace {

constexpr wchar_t kSection[] = L"Global_Configuration";
// Longest value read from the file, in characters.
constexpr DWORD kMaxValue = 1024;

bool FileExists(const std::wstring& path) {
    return !path.empty() && ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring ReadValue(const std::wstring& path, const wchar_t* key) {
    std::vector<wchar_t> buffer(kMaxValue + 1, L'\0');
    ::GetPrivateProfileStringW(kSection, key, L"", buffer.data(), kMaxValue, path.c_str());
    return buffer.data();
}

void WriteValue(const std::wstring& path, const wchar_t* key, const std::wstring& value) {
    ::WritePrivateProfileStringW(kSection, key, value.c_str(), path.c_str());
}

}  // namespace

const std::wstring& Configuration::GetPath() {
    if (!m_pathKnown) {
        const std::wstring folder = GetAllUsersAppDataDir();
        if (!folder.empty()) {
            m_path = folder + L"\\" + L"VPN" + L"\\Configure.ini";
        }
        m_pathKnown = true;
    }
    return m_path;
}

bool CertConfiguration::Load() {
    ORVEL_LOG(LOG_INFO, L"CertConfiguration: start to Load\n");
    certPathPresent = conditionAndPresent = noSelectingPresent = false;
    filterNamePresent = filterProviderPresent = false;
    GetPath();
    if (!FileExists(m_path)) {
        return true;
    }
    const std::wstring path = ReadValue(m_path, L"Cert_Path");
    if (!path.empty()) {
        const unsigned long value = std::wcstoul(path.c_str(), nullptr, 10);
        if (value <= CERT_PATH_LOCAL_MACHINE) {
            certPath = static_cast<uint16_t>(value);
            certPathPresent = true;
        }
    }
    const std::wstring conditionAndText = ReadValue(m_path, L"Condition_And");
    if (!conditionAndText.empty()) {
        conditionAnd = std::wcstol(conditionAndText.c_str(), nullptr, 10) != 0;
        conditionAndPresent = true;
    }
    const std::wstring noSelectingText = ReadValue(m_path, L"No_Selecting");
    if (!noSelectingText.empty()) {
        noSelecting = std::wcstol(noSelectingText.c_str(), nullptr, 10) != 0;
        noSelectingPresent = true;
    }
    filterName = ReadValue(m_path, L"Filter_Name");
    filterNamePresent = !filterName.empty();
    filterProvider = ReadValue(m_path, L"Filter_Provider");
    filterProviderPresent = !filterProvider.empty();
    return true;
}

bool CertConfiguration::Save() {
    ORVEL_LOG(LOG_INFO, L"CertConfiguration: start to Save\n");
    GetPath();
    if (!FileExists(m_path)) {
        size_t cut = m_path.find_last_of(L'/');
        if (cut == std::wstring::npos) {
            cut = m_path.find_last_of(L'\\');
        }
        if (cut != std::wstring::npos) {
            const std::wstring folder = m_path.substr(0, cut);
            ORVEL_LOG(LOG_ERROR, L"path: %s\n", folder.c_str());
            ::SHPathPrepareForWriteW(nullptr, nullptr, folder.c_str(), SHPPFW_DIRCREATE);
        }
    }
    WriteValue(m_path, L"Cert_Path", certPathPresent ? std::to_wstring(certPath) : L"0");
    WriteValue(m_path, L"Condition_And", conditionAndPresent && conditionAnd ? L"1" : L"0");
    WriteValue(m_path, L"No_Selecting", noSelectingPresent && noSelecting ? L"1" : L"0");
    WriteValue(m_path, L"Filter_Name", filterNamePresent ? filterName : L"");
    WriteValue(m_path, L"Filter_Provider", filterProviderPresent ? filterProvider : L"");
    return true;
}

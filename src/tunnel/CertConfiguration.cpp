#define ORVEL_LOG_FILE L"configfile.cpp"
#include "tunnel/CertConfiguration.h"

#include <shlobj.h>

#include <cwchar>
#include <mutex>
#include <string>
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

// The section's texts as the profile calls read them.
struct SectionTexts {
    std::wstring certPath;
    std::wstring conditionAnd;
    std::wstring noSelecting;
    std::wstring filterName;
    std::wstring filterProvider;
};

SectionTexts ReadSection(const std::wstring& path) {
    return {ReadValue(path, L"Cert_Path"), ReadValue(path, L"Condition_And"),
            ReadValue(path, L"No_Selecting"), ReadValue(path, L"Filter_Name"),
            ReadValue(path, L"Filter_Provider")};
}

// Files larger than this are read through the profile calls every time.
constexpr DWORD kMaxRememberedFile = 64 * 1024;

// The whole file in one open; false when it cannot be read or is too large to remember.
bool ReadFileBytes(const std::wstring& path, std::string* bytes) {
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        return false;
    }
    LARGE_INTEGER size = {};
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart > kMaxRememberedFile) {
        return false;
    }
    // One byte more than the size, so that a file grown since is seen as not read whole.
    bytes->resize(static_cast<size_t>(size.QuadPart) + 1);
    DWORD read = 0;
    if (!::ReadFile(file.get(), &(*bytes)[0], static_cast<DWORD>(bytes->size()), &read, nullptr) ||
        read != size.QuadPart) {
        return false;
    }
    bytes->resize(read);
    return true;
}

// The texts last read, with the file's path and its whole content at the time. Users edit the
// file without any notification, and its time stamps cannot vouch for an edit made within their
// resolution that keeps the size (or a copy that keeps the old time), so the file is looked at
// on every load; but the same bytes at the same path give the same texts, so one read of the
// file replaces the profile calls that each open it.
class RememberedSection {
public:
    // The texts of the file at path, from memory when its bytes are those last read.
    SectionTexts Read(const std::wstring& path) {
        std::string before;
        const bool readable = ReadFileBytes(path, &before);
        if (readable) {
            std::lock_guard<CriticalSection> guard(lock_);
            if (path_ == path && bytes_ == before) {
                return texts_;
            }
        }
        SectionTexts texts = ReadSection(path);
        // Kept only when the file did not change while the profile calls read it.
        std::string after;
        if (readable && ReadFileBytes(path, &after) && after == before) {
            std::lock_guard<CriticalSection> guard(lock_);
            path_ = path;
            bytes_ = std::move(before);
            texts_ = texts;
        }
        return texts;
    }

private:
    CriticalSection lock_;
    std::wstring path_;  // empty until texts were kept
    std::string bytes_;
    SectionTexts texts_;
};

RememberedSection& Remembered() {
    static RememberedSection* remembered = new RememberedSection();
    return *remembered;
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
    const SectionTexts texts = Remembered().Read(m_path);
    if (!texts.certPath.empty()) {
        const unsigned long value = std::wcstoul(texts.certPath.c_str(), nullptr, 10);
        if (value <= CERT_PATH_LOCAL_MACHINE) {
            certPath = static_cast<uint16_t>(value);
            certPathPresent = true;
        }
    }
    if (!texts.conditionAnd.empty()) {
        conditionAnd = std::wcstol(texts.conditionAnd.c_str(), nullptr, 10) != 0;
        conditionAndPresent = true;
    }
    if (!texts.noSelecting.empty()) {
        noSelecting = std::wcstol(texts.noSelecting.c_str(), nullptr, 10) != 0;
        noSelectingPresent = true;
    }
    filterName = texts.filterName;
    filterNamePresent = !filterName.empty();
    filterProvider = texts.filterProvider;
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

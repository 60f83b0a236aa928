#include "common/INIFile.h"

#include <share.h>

#include <climits>
#include <cstdio>
#include <cwchar>
#include <mutex>

#include "common/Loglib.h"
#include "common/Utility.h"

namespace {

// Closes a C stream when it leaves scope.
struct FileCloser {
    FILE* file;
    ~FileCloser() {
        if (file) {
            fclose(file);
        }
    }
};

const wchar_t* OrEmpty(const wchar_t* text) {
    return text ? text : L"";
}

bool IsLineEnd(wchar_t c) {
    return c == L'\r' || c == L'\n';
}

// Decimal reading: leading blanks, an optional sign, then digits; saturates on overflow.
int ParseDecimal(const std::wstring& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || text[i] == L'\t')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
        negative = text[i] == L'-';
        ++i;
    }
    long long magnitude = 0;
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - L'0');
        if (magnitude > limit) {
            magnitude = limit;
            break;
        }
    }
    return static_cast<int>(negative ? -magnitude : magnitude);
}

// Writes text converted to the system code page; a text that cannot be converted is skipped.
bool WriteAcp(FILE* file, const std::wstring& text) {
    const std::string bytes = WideToMultiByteString(text, CP_ACP);
    return bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

bool WriteText(FILE* file, const char* text) {
    return fputs(text, file) >= 0;
}

}  // namespace

INIFile::INIFile(const wchar_t* path) {
    const wchar_t* p = OrEmpty(path);
    if (wcslen(p) > MAX_PATH - 1) {
        return;
    }
    wcscpy_s(path_, MAX_PATH, p);
    if (!Load()) {
        ORVEL_LOG(LOG_ERROR, L"utilitylib: Init file failed!\n");
    }
}

INIFile::~INIFile() = default;

bool INIFile::Load() {
    std::lock_guard<CriticalSection> guard(lock_);
    FILE* file = _wfopen(path_, L"rt");
    if (!file) {
        return false;
    }
    FileCloser closer{file};

    std::string bytes;
    char chunk[16384];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), file)) > 0) {
        bytes.append(chunk, got);
    }
    if (ferror(file)) {
        return false;
    }

    std::wstring text;
    if (!bytes.empty()) {
        if (bytes.size() > static_cast<size_t>(INT_MAX)) {
            return false;
        }
        wchar_t* wide = nullptr;
        const int count =
            MultiByteToWideString(bytes.data(), static_cast<int>(bytes.size()), 936, &wide);
        if (count < 0) {
            return false;
        }
        text.assign(wide, static_cast<size_t>(count));
        delete[] wide;
    }

    sections_ = Parse(text);
    loaded_ = 1;
    return true;
}

INIFile::SectionMap INIFile::Parse(const std::wstring& text) {
    SectionMap sections;
    std::wstring name;
    KeyMap keys;
    const size_t n = text.size();
    size_t i = 0;

    while (i < n) {
        const wchar_t c = text[i];
        if (c == L' ' || IsLineEnd(c)) {
            ++i;
        } else if (c == L';') {
            while (i < n && !IsLineEnd(text[i])) {
                ++i;
            }
        } else if (c == L'[') {
            if (!name.empty()) {
                sections[name] = std::move(keys);
            }
            name.clear();
            keys.clear();
            ++i;
            while (i < n && text[i] != L']') {
                name += text[i++];
            }
            // The header's "]" and the one character after it (normally the line end).
            if (i >= n || i + 1 >= n) {
                break;
            }
            i += 2;
        } else {
            std::wstring key;
            while (i < n && text[i] != L'=') {
                key += text[i++];
            }
            ++i;
            if (i >= n) {
                break;
            }
            while (i < n && text[i] == L' ') {
                ++i;
            }
            const size_t start = i;
            while (i < n && !IsLineEnd(text[i])) {
                ++i;
            }
            if (!key.empty() && i > start) {
                keys[key] = text.substr(start, i - start);
            }
            if (i < n) {
                ++i;
            }
        }
    }
    if (!name.empty()) {
        sections[name] = std::move(keys);
    }
    return sections;
}

int INIFile::GetInt(const wchar_t* section, const wchar_t* key, int def) const {
    std::lock_guard<CriticalSection> guard(lock_);
    const auto s = sections_.find(OrEmpty(section));
    if (s == sections_.end()) {
        return def;
    }
    const auto k = s->second.find(OrEmpty(key));
    if (k == s->second.end()) {
        return def;
    }
    return ParseDecimal(k->second);
}

size_t INIFile::GetString(const wchar_t* section, const wchar_t* key, wchar_t* buffer, size_t size,
                          const wchar_t* def) const {
    std::lock_guard<CriticalSection> guard(lock_);
    std::wstring value = OrEmpty(def);
    const auto s = sections_.find(OrEmpty(section));
    if (s != sections_.end()) {
        const auto k = s->second.find(OrEmpty(key));
        if (k != s->second.end()) {
            value = k->second;
        }
    }
    if (buffer && size > 0) {
        const size_t copied = value.size() < size ? value.size() : size;
        wmemcpy(buffer, value.data(), copied);
        wmemset(buffer + copied, L'\0', size - copied);
    }
    return value.size();
}

void INIFile::SetInt(const wchar_t* section, const wchar_t* key, int value) {
    SetString(section, key, std::to_wstring(value).c_str());
}

void INIFile::SetString(const wchar_t* section, const wchar_t* key, const wchar_t* value) {
    std::lock_guard<CriticalSection> guard(lock_);
    sections_[OrEmpty(section)][OrEmpty(key)] = OrEmpty(value);
}

bool INIFile::Save() {
    std::lock_guard<CriticalSection> guard(lock_);
    // Text mode turns each "\n" into CR LF; deny-none lets other processes keep reading.
    FILE* file = _wfsopen(path_, L"wt", _SH_DENYNO);
    if (!file) {
        return false;
    }
    bool ok = true;
    for (const auto& section : sections_) {
        ok = ok && WriteText(file, "[") && WriteAcp(file, section.first) && WriteText(file, "]\n");
        for (const auto& entry : section.second) {
            ok = ok && WriteAcp(file, entry.first) && WriteText(file, "=") &&
                 WriteAcp(file, entry.second) && WriteText(file, "\n");
        }
    }
    const DWORD lastError = ::GetLastError();
    if (fclose(file) != 0) {
        ok = false;
    }
    ::SetLastError(lastError);
    return ok;
}

bool INIFile::IsLoaded() const {
    std::lock_guard<CriticalSection> guard(lock_);
    return loaded_ != 0;
}

INIFile::SectionMap INIFile::Content() const {
    std::lock_guard<CriticalSection> guard(lock_);
    return sections_;
}

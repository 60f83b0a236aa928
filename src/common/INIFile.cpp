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

    ParseText(text, &sections_, &kept_);
    loaded_ = 1;
    return true;
}

INIFile::SectionMap INIFile::Parse(const std::wstring& text) {
    SectionMap sections;
    ParseText(text, &sections, nullptr);
    return sections;
}

namespace {

// One pass over INI text, a line at a time (a line ends at CR, LF or the end of the text).
class IniParser {
public:
    IniParser(INIFile::SectionMap* sections, INIFile::KeptLines* kept)
        : sections_(sections), kept_(kept) {}

    void Run(const std::wstring& text) {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = start;
            while (end < text.size() && !IsLineEnd(text[end])) {
                ++end;
            }
            Line(text.substr(start, end - start));
            start = end + 1;
        }
        Finish();
    }

private:
    void Line(const std::wstring& line) {
        const size_t first = line.find_first_not_of(L' ');
        if (first == std::wstring::npos) {
            return;  // a blank line
        }
        const wchar_t c = line[first];
        if (c == L'[') {
            const size_t close = line.find(L']', first);
            if (close == std::wstring::npos) {
                Keep(line);  // no header without its "]" on the same line
                return;
            }
            Finish();
            name_ = line.substr(first + 1, close - first - 1);
            if (name_.empty()) {
                Keep(line.substr(0, close + 1));  // its keys are kept as lines, not read
            }
            // The character after "]" is skipped; the rest of the line is read as a line.
            if (close + 2 < line.size()) {
                Line(line.substr(close + 2));
            }
            return;
        }
        const size_t equals = c == L';' ? std::wstring::npos : line.find(L'=', first);
        if (equals == std::wstring::npos || name_.empty()) {
            Keep(line);  // comments, lines without "=", keys outside a named section
            return;
        }
        const std::wstring key = line.substr(first, equals - first);
        const size_t value = line.find_first_not_of(L' ', equals + 1);
        if (key.empty() || value == std::wstring::npos) {
            Keep(line);
            return;
        }
        keys_[key] = line.substr(value);
    }

    // A line the parser does not take as a section or key is written back as it came.
    void Keep(const std::wstring& line) {
        if (kept_) {
            (*kept_)[name_].push_back(line);
        }
    }

    void Finish() {
        if (!name_.empty()) {
            (*sections_)[name_] = std::move(keys_);
        }
        keys_.clear();
    }

    INIFile::SectionMap* sections_;
    INIFile::KeptLines* kept_;
    std::wstring name_;
    INIFile::KeyMap keys_;
};

// Calls write with each piece of the file's text in order: lines kept from outside any named
// section, then each section's header, its keys and its kept lines.
template <typename Write>
bool WritePieces(const INIFile::SectionMap& sections, const INIFile::KeptLines& kept, Write write) {
    bool ok = true;
    auto keptOf = [&](const std::wstring& name) {
        const auto lines = kept.find(name);
        if (lines != kept.end()) {
            for (const std::wstring& line : lines->second) {
                ok = ok && write(line) && write(L"\n");
            }
        }
    };
    keptOf(std::wstring());
    for (const auto& section : sections) {
        ok = ok && write(L"[") && write(section.first) && write(L"]\n");
        for (const auto& entry : section.second) {
            ok = ok && write(entry.first) && write(L"=") && write(entry.second) && write(L"\n");
        }
        keptOf(section.first);
    }
    return ok;
}

}  // namespace

void INIFile::ParseText(const std::wstring& text, SectionMap* sections, KeptLines* kept) {
    sections->clear();
    if (kept) {
        kept->clear();
    }
    IniParser(sections, kept).Run(text);
}

std::wstring INIFile::Serialize(const SectionMap& sections, const KeptLines& kept) {
    std::wstring text;
    WritePieces(sections, kept, [&text](const std::wstring& piece) {
        text += piece;
        return true;
    });
    return text;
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
    // A line break in a section, key or value would write lines of its own: refused.
    if (HasControlCharacter(std::wstring(OrEmpty(section))) ||
        HasControlCharacter(std::wstring(OrEmpty(key))) ||
        HasControlCharacter(std::wstring(OrEmpty(value)))) {
        ORVEL_LOG(LOG_ERROR, L"INIFile: a control character in a value of [%s], not stored\n",
                  HasControlCharacter(std::wstring(OrEmpty(section))) ? L"?" : OrEmpty(section));
        return;
    }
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
    bool ok = WritePieces(sections_, kept_,
                          [file](const std::wstring& piece) { return WriteAcp(file, piece); });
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

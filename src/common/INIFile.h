// Small INI reader and writer: the whole file is parsed into memory at construction, reads and
// writes work on that copy, and Save writes the whole file back. Text is read through code page
// 936 and written through the system code page.
#pragma once

#include <windows.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "common/Handle.h"

class INIFile {
public:
    // Opens and parses path; a path longer than 259 characters leaves the object empty.
    explicit INIFile(const wchar_t* path);
    explicit INIFile(const std::wstring& path) : INIFile(path.c_str()) {}
    // Frees the content; does not save.
    ~INIFile();
    INIFile(const INIFile&) = delete;
    INIFile& operator=(const INIFile&) = delete;

    // The stored value read as a decimal integer, or def when the section or key is missing.
    int GetInt(const wchar_t* section, const wchar_t* key, int def) const;
    // Copies the stored value (or def when missing) into buffer: at most size characters, the
    // rest zero-filled; a text of size characters or more is not terminated. Returns the length
    // of the whole text.
    size_t GetString(const wchar_t* section, const wchar_t* key, wchar_t* buffer, size_t size,
                     const wchar_t* def) const;
    // Stores value as decimal text, creating the section and key when missing.
    void SetInt(const wchar_t* section, const wchar_t* key, int value);
    // Stores value, creating the section and key when missing. A section, key or value that
    // holds a control character is refused (logged at level 1): the stored value stays.
    void SetString(const wchar_t* section, const wchar_t* key, const wchar_t* value);
    // Writes the whole content back to the path; false when the file could not be written.
    bool Save();
    // True when the constructor's parse succeeded.
    bool IsLoaded() const;

    // Sections and keys ordered by plain UTF-16 code unit comparison (case-sensitive).
    using KeyMap = std::map<std::wstring, std::wstring>;
    using SectionMap = std::map<std::wstring, KeyMap>;
    // A copy of the whole content.
    SectionMap Content() const;

    // Lines that are neither a section header nor a stored key (comments, lines without "=",
    // keys outside a named section), by the section they stand in ("" before the first one);
    // Save writes them back as they came, after their section's keys.
    using KeptLines = std::map<std::wstring, std::vector<std::wstring>>;

    // Parses INI text with this class's rules (exposed for tests).
    static SectionMap Parse(const std::wstring& text);
    static void ParseText(const std::wstring& text, SectionMap* sections, KeptLines* kept);
    // The text Save writes for this content (before the code page conversion).
    static std::wstring Serialize(const SectionMap& sections, const KeptLines& kept);

private:
    bool Load();

    mutable CriticalSection lock_;
    wchar_t path_[MAX_PATH] = {};
    SectionMap sections_;
    KeptLines kept_;
    int loaded_ = 0;
};

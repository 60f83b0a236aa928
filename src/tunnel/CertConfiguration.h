// Client-certificate settings kept in Configure.ini, section "Global_Configuration", in the
// all-users application data folder.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "common/Handle.h"

// A configuration file: its path and an optional handle closed with the object.
class Configuration {
public:
    Configuration() = default;
    virtual ~Configuration() = default;
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    // The base does nothing and succeeds.
    virtual bool Load() { return true; }
    virtual bool Save() { return true; }

    // The file: the one SetPath named, else Configure.ini in the all-users application data
    // folder (looked up on first use, not for every object a caller points elsewhere).
    const std::wstring& GetPath();
    // Points the configuration at another file.
    void SetPath(const std::wstring& path) {
        m_path = path;
        m_pathKnown = true;
    }

protected:
    std::wstring m_path;
    bool m_pathKnown = false;
    UniqueHandle m_handle;
};

// Values of CertConfiguration::certPath.
enum : uint16_t { CERT_PATH_BOTH = 0, CERT_PATH_CURRENT_USER = 1, CERT_PATH_LOCAL_MACHINE = 2 };

class CertConfiguration : public Configuration {
public:
    CertConfiguration() = default;

    // Reads the file; a missing file leaves every value absent. Always true.
    bool Load() override;
    // Writes every key (absent values as "0" or empty), creating the folder when needed.
    bool Save() override;

    uint16_t certPath = CERT_PATH_CURRENT_USER;
    bool conditionAnd = false;
    bool noSelecting = false;
    std::wstring filterName;
    std::wstring filterProvider;

    bool certPathPresent = false;
    bool conditionAndPresent = false;
    bool noSelectingPresent = false;
    bool filterNamePresent = false;
    bool filterProviderPresent = false;
};

#include "common/RegistryWatch.h"

namespace {

constexpr DWORD kNotifyFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;

}  // namespace

void RegistryWatch::CloseKey() {
    if (watched_ != nullptr) {
        ::RegCloseKey(watched_);
        watched_ = nullptr;
    }
}

bool RegistryWatch::Arm() {
    armed_ = false;
    if (!changed_ && !(changed_ = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)))) {
        return false;
    }
    // The key itself when it exists, else the nearest parent that does (the root at worst).
    CloseKey();
    std::wstring path = path_;
    bool subtree = false;
    if (withParent_) {
        const size_t cut = path.find_last_of(L'\\');
        path.erase(cut == std::wstring::npos ? 0 : cut);
        subtree = true;
    }
    for (;;) {
        if (::RegOpenKeyExW(root_, path.empty() ? nullptr : path.c_str(), 0, KEY_NOTIFY,
                            &watched_) == ERROR_SUCCESS) {
            break;
        }
        watched_ = nullptr;
        if (path.empty()) {
            return false;
        }
        const size_t cut = path.find_last_of(L'\\');
        path.erase(cut == std::wstring::npos ? 0 : cut);
        subtree = true;
    }
    ::ResetEvent(changed_.get());
    armed_ = ::RegNotifyChangeKeyValue(watched_, subtree, kNotifyFilter, changed_.get(), TRUE) ==
             ERROR_SUCCESS;
    if (!armed_) {
        CloseKey();
    }
    return armed_;
}

bool RegistryWatch::Changed() const {
    return !armed_ || ::WaitForSingleObject(changed_.get(), 0) != WAIT_TIMEOUT;
}

#include "common/RegistryWatch.h"

namespace {

constexpr DWORD kNotifyFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;

// The part of path before its last backslash (empty: the root).
std::wstring ParentPath(const std::wstring& path) {
    const size_t cut = path.find_last_of(L'\\');
    return path.substr(0, cut == std::wstring::npos ? 0 : cut);
}

}  // namespace

void RegistryWatch::CloseKey() {
    if (watched_ != nullptr) {
        ::RegCloseKey(watched_);
        watched_ = nullptr;
    }
    if (parent_ != nullptr) {
        ::RegCloseKey(parent_);
        parent_ = nullptr;
    }
}

bool RegistryWatch::Arm() {
    armed_ = false;
    for (UniqueHandle* event : {&changed_, &parentChanged_}) {
        if (!*event && !(*event = UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)))) {
            return false;
        }
        ::ResetEvent(event->get());
    }
    // The key itself when it exists, else the nearest parent that does (the root at worst).
    CloseKey();
    std::wstring path = path_;
    bool subtree = false;
    for (;;) {
        if (::RegOpenKeyExW(root_, path.empty() ? nullptr : path.c_str(), 0, KEY_NOTIFY,
                            &watched_) == ERROR_SUCCESS) {
            break;
        }
        watched_ = nullptr;
        if (path.empty()) {
            return false;
        }
        path = ParentPath(path);
        subtree = true;
    }
    armed_ = ::RegNotifyChangeKeyValue(watched_, subtree, kNotifyFilter, changed_.get(), TRUE) ==
             ERROR_SUCCESS;
    // An existing key is also watched from its parent, for the names of its subkeys only: a
    // key removed together with its values may not fire its own notification (this is so under
    // Wine), but its parent always hears that a subkey went. Each notification has an event of
    // its own (arming one resets its event), and a look waits on both at once.
    if (armed_ && !subtree && !path.empty()) {
        const std::wstring parent = ParentPath(path);
        armed_ = ::RegOpenKeyExW(root_, parent.empty() ? nullptr : parent.c_str(), 0, KEY_NOTIFY,
                                 &parent_) == ERROR_SUCCESS &&
                 ::RegNotifyChangeKeyValue(parent_, FALSE, REG_NOTIFY_CHANGE_NAME,
                                           parentChanged_.get(), TRUE) == ERROR_SUCCESS;
    }
    if (!armed_) {
        CloseKey();
    }
    return armed_;
}

DWORD RegistryWatch::ArmedEvents(HANDLE (&events)[2]) const {
    if (!armed_) {
        return 0;
    }
    events[0] = changed_.get();
    events[1] = parentChanged_.get();
    return parent_ != nullptr ? 2 : 1;
}

bool RegistryWatch::Changed() const {
    HANDLE events[2];
    const DWORD count = ArmedEvents(events);
    return count == 0 || ::WaitForMultipleObjects(count, events, FALSE, 0) != WAIT_TIMEOUT;
}

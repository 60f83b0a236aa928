#include "common/RegistryWatch.h"

#include <algorithm>
#include <atomic>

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

namespace {

// The watched values alive in the process, for a glance to look at. Never destroyed: values
// with static storage leave it as the process ends.
struct WatchedValueList {
    CriticalSection lock;
    std::vector<WatchedValueBase*> values;
};

WatchedValueList& LiveValues() {
    static WatchedValueList* list = new WatchedValueList();
    return *list;
}

thread_local RegistryGlance* t_glance = nullptr;

unsigned long long NextSerial() {
    static std::atomic<unsigned long long> last{0};
    return ++last;
}

}  // namespace

WatchedValueBase::WatchedValueBase(HKEY root, std::initializer_list<const wchar_t*> paths)
    : serial_(NextSerial()) {
    for (const wchar_t* path : paths) {
        watches_.push_back(std::make_unique<RegistryWatch>(root, path));
    }
    WatchedValueList& list = LiveValues();
    std::lock_guard<CriticalSection> guard(list.lock);
    list.values.push_back(this);
}

WatchedValueBase::~WatchedValueBase() {
    WatchedValueList& list = LiveValues();
    std::lock_guard<CriticalSection> guard(list.lock);
    list.values.erase(std::remove(list.values.begin(), list.values.end(), this), list.values.end());
}

bool WatchedValueBase::CacheCurrent() {
    return known_ && (RegistryGlance::Vouches(this) || !AnyChanged());
}

bool WatchedValueBase::AddArmedEvents(HANDLE* events, DWORD capacity, DWORD* count) const {
    for (const auto& watch : watches_) {
        HANDLE armed[2];
        const DWORD n = watch->ArmedEvents(armed);
        if (n == 0 || *count + n > capacity) {
            return false;
        }
        for (DWORD i = 0; i < n; ++i) {
            events[(*count)++] = armed[i];
        }
    }
    return true;
}

bool WatchedValueBase::AnyChanged() const {
    if (watches_.size() == 1) {
        return watches_.front()->Changed();
    }
    HANDLE events[MAXIMUM_WAIT_OBJECTS];
    DWORD count = 0;
    if (!AddArmedEvents(events, MAXIMUM_WAIT_OBJECTS, &count)) {
        return true;
    }
    return count != 0 && ::WaitForMultipleObjects(count, events, FALSE, 0) != WAIT_TIMEOUT;
}

bool WatchedValueBase::ArmAll() {
    bool armed = true;
    for (const auto& watch : watches_) {
        armed = watch->Arm() && armed;
    }
    return armed;
}

RegistryGlance::RegistryGlance() : outer_(t_glance) {
    t_glance = this;
    WatchedValueList& list = LiveValues();
    // The list's lock is held through the look, so that no value (nor its events) goes meanwhile.
    std::lock_guard<CriticalSection> guard(list.lock);
    HANDLE events[MAXIMUM_WAIT_OBJECTS];
    DWORD count = 0;
    std::vector<std::pair<const WatchedValueBase*, unsigned long long>> candidates;
    for (const WatchedValueBase* value : list.values) {
        // A value another thread is reading (or this one, in the middle of a read that made a
        // value) looks for itself.
        std::unique_lock<CriticalSection> valueGuard(value->lock_, std::try_to_lock);
        const DWORD before = count;
        if (!valueGuard.owns_lock() || !value->known_ ||
            !value->AddArmedEvents(events, MAXIMUM_WAIT_OBJECTS, &count)) {
            count = before;  // that value looks for itself
            continue;
        }
        candidates.emplace_back(value, value->serial_);
    }
    if (count != 0 && ::WaitForMultipleObjects(count, events, FALSE, 0) == WAIT_TIMEOUT) {
        vouched_ = std::move(candidates);
    }
}

RegistryGlance::~RegistryGlance() {
    t_glance = outer_;
}

bool RegistryGlance::Vouches(const WatchedValueBase* value) {
    RegistryGlance* glance = t_glance;
    if (glance == nullptr) {
        return false;
    }
    const auto found = std::find(glance->vouched_.begin(), glance->vouched_.end(),
                                 std::make_pair(value, value->serial_));
    if (found == glance->vouched_.end()) {
        return false;
    }
    glance->vouched_.erase(found);
    return true;
}

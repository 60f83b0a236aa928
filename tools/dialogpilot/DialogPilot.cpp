// dialog_pilot: the demo's automatic user. It waits for a dialog box by its title, waits until
// the box has painted itself, optionally fills some of its fields, lets a screenshot be taken,
// then presses one of its buttons.
//
//   dialog_pilot --title TEXT [--class NAME] [--wait-ms N]
//                [--set ID=TEXT]... [--set-from-env ID=VARIABLE]...
//                [--ready FILE --go FILE [--go-wait-ms N]] --press ID
//
// --title/--class   the top-level window to look for (class "#32770", a dialog box, by default)
// --wait-ms         how long to wait for it to appear (default 90000)
// --set             puts TEXT into the control ID (an edit field)
// --set-from-env    the same with the value of an environment variable, so that a secret need
//                   not appear on a command line; the value is never printed
// --ready, --go     once the box is painted (and filled), writes "left top width height" of its
//                   screen rectangle to the ready file and waits (--go-wait-ms, default 30000)
//                   until the go file exists: the screenshot step in between
// --press           the button to press, by control ID (1 IDOK / Yes, 2 IDCANCEL / No)
//
// Exit codes: 0 the button was pressed and the box closed; 1 the box did not appear; 2 bad
// arguments; 3 the box did not close after the press; 4 a field could not be set.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct FieldValue {
    int id = 0;
    std::wstring text;
    bool secret = false;
};

struct Options {
    std::wstring title;
    std::wstring windowClass = L"#32770";
    DWORD waitMs = 90000;
    std::vector<FieldValue> fields;
    std::wstring readyFile;
    std::wstring goFile;
    DWORD goWaitMs = 30000;
    int pressId = 0;
};

constexpr DWORD kPollMs = 50;
constexpr UINT kMessageTimeoutMs = 2000;

std::string Narrow(const std::wstring& text) {
    const int bytes =
        ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) {
        return std::string();
    }
    std::string out(static_cast<size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], bytes, nullptr, nullptr);
    out.resize(static_cast<size_t>(bytes - 1));
    return out;
}

void Say(const std::wstring& title, const char* format, ...) {
    std::printf("dialog_pilot [%s]: ", Narrow(title).c_str());
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

bool ParseNumber(const wchar_t* text, unsigned long* value) {
    wchar_t* end = nullptr;
    *value = std::wcstoul(text, &end, 10);
    return end != text && *end == L'\0';
}

// "ID=VALUE" into its two halves.
bool SplitAssignment(const std::wstring& text, int* id, std::wstring* value) {
    const size_t equals = text.find(L'=');
    unsigned long number = 0;
    if (equals == std::wstring::npos || !ParseNumber(text.substr(0, equals).c_str(), &number) ||
        number > 0xFFFF) {
        return false;
    }
    *id = static_cast<int>(number);
    *value = text.substr(equals + 1);
    return true;
}

bool ParseArguments(int argc, wchar_t** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::wstring name = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        const wchar_t* value = argv[++i];
        unsigned long number = 0;
        if (name == L"--title") {
            options->title = value;
        } else if (name == L"--class") {
            options->windowClass = value;
        } else if (name == L"--wait-ms" && ParseNumber(value, &number)) {
            options->waitMs = number;
        } else if (name == L"--go-wait-ms" && ParseNumber(value, &number)) {
            options->goWaitMs = number;
        } else if (name == L"--press" && ParseNumber(value, &number) && number <= 0xFFFF) {
            options->pressId = static_cast<int>(number);
        } else if (name == L"--ready") {
            options->readyFile = value;
        } else if (name == L"--go") {
            options->goFile = value;
        } else if (name == L"--set" || name == L"--set-from-env") {
            FieldValue field;
            if (!SplitAssignment(value, &field.id, &field.text)) {
                return false;
            }
            if (name == L"--set-from-env") {
                const wchar_t* secret = _wgetenv(field.text.c_str());
                if (secret == nullptr) {
                    std::fprintf(stderr, "dialog_pilot: the variable %s is not set\n",
                                 Narrow(field.text).c_str());
                    return false;
                }
                field.text = secret;
                field.secret = true;
            }
            options->fields.push_back(field);
        } else {
            return false;
        }
    }
    return !options->title.empty() && options->pressId != 0 &&
           options->readyFile.empty() == options->goFile.empty();
}

// The visible top-level window of that class and title, or null once waitMs have passed.
HWND WaitForWindow(const Options& options) {
    const ULONGLONG deadline = ::GetTickCount64() + options.waitMs;
    for (;;) {
        HWND window = ::FindWindowW(options.windowClass.c_str(), options.title.c_str());
        if (window != nullptr && ::IsWindowVisible(window)) {
            return window;
        }
        if (::GetTickCount64() >= deadline) {
            return nullptr;
        }
        ::Sleep(kPollMs);
    }
}

BOOL CALLBACK CollectChild(HWND child, LPARAM list) {
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(child);
    return TRUE;
}

// True when neither the window nor any of its children waits to be painted.
bool IsPainted(HWND window) {
    std::vector<HWND> windows{window};
    ::EnumChildWindows(window, &CollectChild, reinterpret_cast<LPARAM>(&windows));
    for (HWND w : windows) {
        if (::IsWindowVisible(w) && ::GetUpdateRect(w, nullptr, FALSE)) {
            return false;
        }
    }
    return true;
}

// Waits (at most a few seconds) until the window's thread has handled its queue and the window
// has painted itself, then a little longer so that the display shows it.
void WaitUntilPainted(HWND window) {
    const ULONGLONG deadline = ::GetTickCount64() + 5000;
    do {
        DWORD_PTR ignored = 0;
        ::SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, kMessageTimeoutMs, &ignored);
        if (IsPainted(window)) {
            break;
        }
        ::Sleep(kPollMs);
    } while (::GetTickCount64() < deadline);
    ::Sleep(400);
}

bool SetField(HWND window, const FieldValue& field) {
    HWND control = ::GetDlgItem(window, field.id);
    DWORD_PTR result = 0;
    if (control == nullptr ||
        ::SendMessageTimeoutW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(field.text.c_str()),
                              SMTO_ABORTIFHUNG, kMessageTimeoutMs, &result) == 0 ||
        result != TRUE) {
        return false;
    }
    return true;
}

bool FileExists(const std::wstring& path) {
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Writes the window's screen rectangle to path (through a temporary file, so that a reader
// never sees half of it).
bool WriteReady(HWND window, const std::wstring& path) {
    RECT rect = {};
    ::GetWindowRect(window, &rect);
    char line[96];
    const int length = std::snprintf(line, sizeof(line), "%ld %ld %ld %ld\n", rect.left, rect.top,
                                     rect.right - rect.left, rect.bottom - rect.top);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(line)) {
        return false;
    }
    const std::wstring temporary = path + L".part";
    HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    const BOOL ok = ::WriteFile(file, line, static_cast<DWORD>(length), &written, nullptr);
    ::CloseHandle(file);
    return ok && written == static_cast<DWORD>(length) &&
           ::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

bool WaitForFile(const std::wstring& path, DWORD waitMs) {
    const ULONGLONG deadline = ::GetTickCount64() + waitMs;
    while (!FileExists(path)) {
        if (::GetTickCount64() >= deadline) {
            return false;
        }
        ::Sleep(kPollMs);
    }
    return true;
}

bool WaitUntilClosed(HWND window, DWORD waitMs) {
    const ULONGLONG deadline = ::GetTickCount64() + waitMs;
    while (::IsWindow(window) && ::IsWindowVisible(window)) {
        if (::GetTickCount64() >= deadline) {
            return false;
        }
        ::Sleep(kPollMs);
    }
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Options options;
    if (!ParseArguments(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: dialog_pilot --title TEXT [--class NAME] [--wait-ms N] "
                     "[--set ID=TEXT]... [--set-from-env ID=VARIABLE]... "
                     "[--ready FILE --go FILE [--go-wait-ms N]] --press ID\n");
        return 2;
    }
    const std::wstring& title = options.title;
    Say(title, "waiting up to %lu s for the dialog",
        static_cast<unsigned long>(options.waitMs / 1000));
    HWND window = WaitForWindow(options);
    if (window == nullptr) {
        Say(title, "the dialog did not appear");
        return 1;
    }
    Say(title, "the dialog is open");
    WaitUntilPainted(window);

    for (const FieldValue& field : options.fields) {
        if (!SetField(window, field)) {
            Say(title, "could not fill field %d", field.id);
            return 4;
        }
        if (field.secret) {
            Say(title, "filled field %d (%u characters, not shown)", field.id,
                static_cast<unsigned>(field.text.size()));
        } else {
            Say(title, "filled field %d with \"%s\"", field.id, Narrow(field.text).c_str());
        }
    }
    if (!options.fields.empty()) {
        WaitUntilPainted(window);
    }

    if (!options.readyFile.empty()) {
        if (!WriteReady(window, options.readyFile)) {
            Say(title, "could not write the ready file");
        } else if (!WaitForFile(options.goFile, options.goWaitMs)) {
            Say(title, "no go signal within %lu s; pressing on",
                static_cast<unsigned long>(options.goWaitMs / 1000));
        }
    }

    HWND button = ::GetDlgItem(window, options.pressId);
    wchar_t caption[64] = {};
    if (button != nullptr) {
        ::GetWindowTextW(button, caption, ARRAYSIZE(caption));
    }
    Say(title, "pressing button %d \"%s\"", options.pressId, Narrow(caption).c_str());
    ::PostMessageW(window, WM_COMMAND, MAKEWPARAM(options.pressId, BN_CLICKED),
                   reinterpret_cast<LPARAM>(button));
    if (!WaitUntilClosed(window, 10000)) {
        Say(title, "the dialog did not close");
        return 3;
    }
    Say(title, "the dialog closed");
    return 0;
}

// A second logging process: writes numbered lines through the logger, as another program of the
// family would, so that tests can log from two processes at once.
//
//   logwriter --count N --text TEXT [--ready-event NAME] [--start-event NAME] [--folder DIR]
//
// Writes N information lines "TEXT <i>\n" (i from 0) to the day's log file (in DIR instead of
// the logger's own folder when given). Once its logger has
// started it signals the ready event, then waits (up to 30 s) for the start event, so that
// another process can log at the same moment. Both events are opened, not created. Exit code 0
// when the lines were logged, 1 on bad arguments, 2 when the logger could not start, 3 when an
// event is missing or the start event was not signalled.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/Handle.h"
#include "common/Loglib.h"

namespace {

std::wstring Widen(const char* text) {
    const int chars = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (chars <= 1) {
        return std::wstring();
    }
    std::wstring out(static_cast<size_t>(chars), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, &out[0], chars);
    out.resize(static_cast<size_t>(chars - 1));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long count = 0;
    std::wstring text;
    std::wstring readyEvent;
    std::wstring startEvent;
    std::wstring folder;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--count") {
            count = strtoul(argv[i + 1], nullptr, 10);
        } else if (option == "--text") {
            text = Widen(argv[i + 1]);
        } else if (option == "--ready-event") {
            readyEvent = Widen(argv[i + 1]);
        } else if (option == "--start-event") {
            startEvent = Widen(argv[i + 1]);
        } else if (option == "--folder") {
            folder = Widen(argv[i + 1]);
        } else {
            fprintf(stderr, "logwriter: unknown option %s\n", option.c_str());
            return 1;
        }
    }
    if (text.empty()) {
        fprintf(stderr,
                "usage: logwriter --count N --text TEXT [--ready-event NAME] "
                "[--start-event NAME] [--folder DIR]\n");
        return 1;
    }
    if (!folder.empty()) {
        if (folder.back() != L'\\') {
            folder += L'\\';
        }
        Loglib::SetFolderOverride(folder.c_str());
    }
    if (LogInit(kLogModuleId) != 1) {
        fprintf(stderr, "logwriter: the logger did not start\n");
        return 2;
    }
    if (!readyEvent.empty()) {
        UniqueHandle ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, readyEvent.c_str()));
        if (!ready || !SetEvent(ready.get())) {
            fprintf(stderr, "logwriter: no ready event\n");
            LogRelease();
            return 3;
        }
    }
    if (!startEvent.empty()) {
        UniqueHandle start(OpenEventW(SYNCHRONIZE, FALSE, startEvent.c_str()));
        if (!start || WaitForSingleObject(start.get(), 30000) != WAIT_OBJECT_0) {
            fprintf(stderr, "logwriter: no start signal\n");
            LogRelease();
            return 3;
        }
    }
    for (unsigned long i = 0; i < count; ++i) {
        ORVEL_LOG(LOG_INFO, L"%s %lu\n", text.c_str(), i);
    }
    LogRelease();
    return 0;
}

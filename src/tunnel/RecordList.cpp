// Implements a list of strings that can grow or shrink at either end and be read by position.
// Every changing call returns the new count or -1, and every failure is logged before it returns.
#define ORVEL_LOG_FILE L"DownLoaderManager.cpp"

#include "tunnel/RecordList.h"

#include <new>

#include "common/Loglib.h"

int RecordList::PushBack(const std::string& record) {
    try {
        // Only allocation failure is caught. std::list leaves the list as it was, and -1 is
        // returned.
        records_.push_back(record);
    } catch (const std::bad_alloc&) {
        ORVEL_LOGA(LOG_ERROR, "DownLoadFile: Push record failed!\n");
        return -1;
    }
    return Size();
}

int RecordList::PushFront(const std::string& record) {
    try {
        records_.push_front(record);
    } catch (const std::bad_alloc&) {
        ORVEL_LOGA(LOG_ERROR, "DownLoadFile: Push record failed!\n");
        return -1;
    }
    return Size();
}

int RecordList::PopBack() {
    if (records_.empty()) {
        ORVEL_LOGA(LOG_ERROR, "DownLoadFile: Pop record failed!\n");
        return -1;
    }
    records_.pop_back();
    return Size();
}

int RecordList::PopFront() {
    if (records_.empty()) {
        ORVEL_LOGA(LOG_ERROR, "DownLoadFile: Pop record failed!\n");
        return -1;
    }
    records_.pop_front();
    return Size();
}

// -1 is the one negative index accepted, and it names the last record. Other negatives, and
// indexes at or past Size(), give null. The walk from the front is linear: index 2 of three
// records steps twice.
const std::string* RecordList::At(int index) const {
    if (index == -1) {
        if (records_.empty()) {
            ORVEL_LOGA(LOG_ERROR, "DownLoadFile: The record can't be found!\n");
            return nullptr;
        }
        return &records_.back();
    }
    if (index < 0 || index >= Size()) {
        ORVEL_LOGA(LOG_WARNING, "DownLoadFile: The index beyonds list's size!\n");
        return nullptr;
    }
    auto it = records_.begin();
    for (int i = 0; i < index && it != records_.end(); ++i) {
        ++it;
    }
    if (it == records_.end()) {
        ORVEL_LOGA(LOG_ERROR, "DownLoadFile: The record can't be found!\n");
        return nullptr;
    }
    return &*it;
}

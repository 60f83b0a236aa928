// A list of narrow text records: the resolver hands the gateway's numeric addresses over in one.
#pragma once

#include <list>
#include <string>

class RecordList {
public:
    // Each changing operation returns the new record count, or -1 when it failed (logged).
    int PushBack(const std::string& record);
    int PushFront(const std::string& record);
    int PopBack();
    int PopFront();
    int Size() const { return static_cast<int>(records_.size()); }
    void Clear() { records_.clear(); }
    // The record at index (0 first, -1 the last); null (logged) when there is none.
    const std::string* At(int index) const;

private:
    std::list<std::string> records_;
};

// Fixed number of numeric and string slots attached to a connection or a transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace OrvelSocket {

class CUserData {
public:
    explicit CUserData(size_t slots) : m_numbers(slots, 0), m_strings(slots) {}

    size_t GetSlotCount() const { return m_numbers.size(); }
    // Zeroes every number and empties every string; the slot count stays.
    void Reset();

    // Out-of-range slots read as 0 / empty and ignore writes.
    uint64_t GetNumber(size_t slot) const;
    void SetNumber(size_t slot, uint64_t value);
    std::string GetString(size_t slot) const;
    void SetString(size_t slot, const std::string& value);

private:
    std::vector<uint64_t> m_numbers;
    std::vector<std::string> m_strings;
};

}  // namespace OrvelSocket

/*
 * Implements the slot accessors by checking each index against its own vector's size; the
 * constructor sizes both vectors alike.
 */
#include "socket/CUserData.h"

namespace OrvelSocket {

// Values are cleared in place, so neither vector is resized.
void CUserData::Reset() {
    for (uint64_t& number : m_numbers) {
        number = 0;
    }
    for (std::string& text : m_strings) {
        text.clear();
    }
}

uint64_t CUserData::GetNumber(size_t slot) const {
    return slot < m_numbers.size() ? m_numbers[slot] : 0;
}

void CUserData::SetNumber(size_t slot, uint64_t value) {
    if (slot < m_numbers.size()) {
        m_numbers[slot] = value;
    }
}

// Returns a copy, so it stays valid after a later SetString on the same slot.
std::string CUserData::GetString(size_t slot) const {
    return slot < m_strings.size() ? m_strings[slot] : std::string();
}

void CUserData::SetString(size_t slot, const std::string& value) {
    if (slot < m_strings.size()) {
        m_strings[slot] = value;
    }
}

}  // namespace OrvelSocket

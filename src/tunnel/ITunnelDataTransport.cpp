/*
 * Keeps the first non-zero error until a zero clears it.
 */
#include "tunnel/ITunnelDataTransport.h"

void ITunnelDataTransport::SetError(uint32_t code) {
    if (code == 0) {
        m_error.store(0);
        return;
    }
    uint32_t expected = 0;
    m_error.compare_exchange_strong(expected, code);
}

// Turns raw TLS record bytes into log text. PrintSSLPacketInfo names the content type of one
// record, adding the level and description for an alert. HexDump renders any byte run as lines of
// hex and characters.
#define ORVEL_LOG_FILE L"VPNUtils.cpp"
#include <cstdio>

#include "common/Loglib.h"
#include "tunnel/CSSLDataTransport.h"

namespace {

// Content types of a TLS record.
enum : uint8_t {
    kChangeCipherSpec = 20,
    kAlert = 21,
    kHandshake = 22,
    kApplicationData = 23,
};

const char* AlertLevelName(uint8_t level) {
    switch (level) {
        case 1:
            return "Warning";
        case 2:
            return "Fatal";
        default:
            return "unknown";
    }
}

const char* AlertDescriptionName(uint8_t code) {
    switch (code) {
        case 0:
            return "Close_notify";
        case 10:
            return "Unexpected_message";
        case 20:
            return "Bad_record_mac";
        case 30:
            return "Decompression_failure";
        case 40:
            return "Handshake_failure";
        case 41:
            return "No_certificate";
        case 42:
            return "Bad_certificate";
        case 43:
            return "Unsupported_certificate";
        case 44:
            return "Certificate_revoked";
        case 45:
            return "Certificate_expired";
        case 46:
            return "Certificate_unknown";
        case 47:
            return "Illegal_parameter";
        default:
            return "unknown";
    }
}

}  // namespace

void PrintSSLPacketInfo(const uint8_t* record, size_t length) {
    if (record == nullptr || length == 0) {
        return;
    }
    // The first byte of a TLS record is its content type; any other value logs nothing.
    switch (record[0]) {
        // The five-byte record header (type, version, length) precedes the alert body, so the
        // level is byte 5 and the description byte 6.
        case kAlert:
            // An alert shorter than its two bytes names what is missing as unknown.
            ORVEL_LOGA(LOG_ERROR, "PrintSSLPacketInfo: SSL alert: level: %s, description: %s\n",
                       length > 5 ? AlertLevelName(record[5]) : "unknown",
                       length > 6 ? AlertDescriptionName(record[6]) : "unknown");
            break;
        case kChangeCipherSpec:
            ORVEL_LOGA(LOG_ERROR, "PrintSSLPacketInfo: SSL Change_cipher_spec\n");
            break;
        case kHandshake:
            ORVEL_LOGA(LOG_ERROR, "PrintSSLPacketInfo: SSL Handshake\n");
            break;
        case kApplicationData:
            ORVEL_LOGA(LOG_ERROR, "PrintSSLPacketInfo: SSL Application_data\n");
            break;
        default:
            break;
    }
}

std::string HexDump(const uint8_t* data, size_t length) {
    // Each line holds up to 30 bytes: their hex pairs, each with a trailing space, then the same
    // bytes as characters, with non-printable ones shown as '.'. For example, bytes 41 0A give "41
    // 0A A.". The reserve counts four characters per byte plus the newlines.
    constexpr size_t kPerLine = 30;
    std::string text;
    if (data == nullptr) {
        return text;
    }
    text.reserve(length * 4 + length / kPerLine * 2 + 2);
    for (size_t line = 0; line < length; line += kPerLine) {
        const size_t end = line + kPerLine < length ? line + kPerLine : length;
        char hex[4];
        for (size_t i = line; i < end; ++i) {
            // hex holds two digits, the space and the terminator.
            std::snprintf(hex, sizeof(hex), "%02X ", data[i]);
            text += hex;
        }
        for (size_t i = line; i < end; ++i) {
            text += data[i] >= 0x20 && data[i] < 0x7F ? static_cast<char>(data[i]) : '.';
        }
        text += '\n';
    }
    return text;
}

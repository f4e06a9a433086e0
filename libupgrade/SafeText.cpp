// Untrusted text made printable for a log line.
#include "SafeText.h"

#include <cstdio>
#include <cstring>

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

SafeText::SafeText(const char* s, size_t maxLen)
{
    if (s == nullptr) {
        memcpy(m_buf, "(null)", 7);
        return;
    }
    // Capped at 255 input bytes, each giving at most 4 output bytes (1020), plus "..." and the
    // NUL; that is exactly the 1024-byte buffer.
    const size_t limit = maxLen < SAFE_TEXT_MAX ? maxLen : SAFE_TEXT_MAX;
    const size_t n = strnlen(s, limit);
    size_t o = 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const char* esc = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : c == '\\' ? "\\\\" : nullptr;
        if (esc != nullptr) {
            memcpy(m_buf + o, esc, 2);
            o += 2;
        } else if (isControl(c)) {
            // The size of 5 leaves room for the four characters and snprintf's NUL; the next byte
            // or the final terminator overwrites that NUL. ESC becomes "\x1b".
            snprintf(m_buf + o, 5, "\\x%02x", c);
            o += 4;
        } else {
            m_buf[o++] = static_cast<char>(c);
        }
    }
    // Cut at the limit while the text goes on within its field.
    if (n == limit && limit < maxLen && s[n] != '\0') {
        memcpy(m_buf + o, "...", 3);
        o += 3;
    }
    m_buf[o] = '\0';
}

bool hasControlBytes(const char* s, size_t maxLen)
{
    // Unlike SafeText this scan is not capped at SAFE_TEXT_MAX. A backslash is not reported
    // because isControl excludes it.
    for (size_t i = 0; i < maxLen && s[i] != '\0'; ++i) {
        if (isControl(static_cast<unsigned char>(s[i])))
            return true;
    }
    return false;
}

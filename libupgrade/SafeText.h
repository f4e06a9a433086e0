// Untrusted text (file names from a disk, uevent values, names from the
// flag) made safe to print in a log line: a newline or ESC in it could
// otherwise forge lines or drive the terminal of whoever reads the log.
#pragma once

#include <cstddef>

// At most SAFE_TEXT_MAX input bytes are shown, up to the first NUL or the
// field's end (maxLen).
#define SAFE_TEXT_MAX 255u

// Control bytes and DEL as "\n", "\r", "\t" or "\xHH", the backslash
// doubled, so the escaped form cannot be mistaken for a raw byte; other
// bytes (UTF-8 too) unchanged.  Longer text ends in "...".  Used as
// LOGW("%s", SafeText(name).c_str()): the buffer lives to the end of the
// full expression.
class SafeText {
public:
    explicit SafeText(const char* s, size_t maxLen = static_cast<size_t>(-1));
    const char* c_str() const { return m_buf; }

private:
    // Four output bytes per input byte at most, the ellipsis, the NUL.
    char m_buf[4 * SAFE_TEXT_MAX + 4];
};

// True when the text holds a byte SafeText would escape (the backslash
// aside): no file name of a package has one.
bool hasControlBytes(const char* s, size_t maxLen);

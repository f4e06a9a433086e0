// Built-in fonts.
#pragma once

#include "core/resource.h"

// 32-row bold face: ASCII punctuation, digits and letters plus the Greek,
// Cyrillic, Devanagari, Thai, CJK and Hangul characters of the screen texts.
extern const FONT_INFO Arial_32B;

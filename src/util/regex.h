#pragma once

#include <re2/re2.h>

// How the project's regular expressions are compiled. Each pattern is built
// once, as a function-local static, and only read afterwards.
namespace zc::util {

// For patterns over ASCII that must also step over bytes that are not
// UTF-8: in Latin-1 mode every byte is one character, so "." and "[^>]"
// match any of them. Errors are not logged (the patterns are fixed).
RE2::Options Latin1Options();

// For patterns that hold UTF-8 characters: the text is read as UTF-8.
// Errors are not logged.
RE2::Options UTF8Options();

}  // namespace zc::util

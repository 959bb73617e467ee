#pragma once

#include <string>
#include <string_view>

// What a line rewritten in place needs to know of the terminal it is on.
namespace zc::util {

// Whether `fd` is a terminal.
bool IsTerminal(int fd);

// The width of the terminal at `fd` in columns, or 0 when it is not a
// terminal or does not say.
int TerminalColumns(int fd);

// `text` cut to at most `columns` characters (whole UTF-8 sequences, one
// column each); unchanged when `columns` is 0 or it fits.
std::string CutToColumns(std::string_view text, int columns);

// `text` ready to rewrite the current line of the terminal at `fd`: cut so
// that it never reaches the last column (where the terminal would wrap it
// onto a line of its own), then "erase to the end of the line", so that
// nothing of a longer earlier text stays behind. Without a known width the
// text is only followed by the erase.
std::string FitLine(std::string_view text, int fd);

}  // namespace zc::util

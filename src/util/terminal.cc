/*
 * Asks the kernel for a terminal's width and has FirstChars cut text to it, with 0 standing for an
 * unknown width.
 */
#include "util/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "util/text.h"

namespace zc::util {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

int TerminalColumns(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

std::string CutToColumns(std::string_view text, int columns) {
  if (columns <= 0) return std::string(text);
  return std::string(FirstChars(text, static_cast<size_t>(columns)));
}

std::string FitLine(std::string_view text, int fd) {
  const int columns = TerminalColumns(fd);
  // 80 columns leave 79 characters; widths 1 and 0 both pass 0, which cuts nothing.
  return CutToColumns(text, columns > 1 ? columns - 1 : 0) + "\x1b[K";
}

}  // namespace zc::util

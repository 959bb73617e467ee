#include "util/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

namespace zc::util {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

int TerminalColumns(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

std::string CutToColumns(std::string_view text, int columns) {
  if (columns <= 0) return std::string(text);
  int seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // A byte that does not continue a UTF-8 sequence starts a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == columns) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

std::string FitLine(std::string_view text, int fd) {
  const int columns = TerminalColumns(fd);
  return CutToColumns(text, columns > 1 ? columns - 1 : 0) + "\x1b[K";
}

}  // namespace zc::util

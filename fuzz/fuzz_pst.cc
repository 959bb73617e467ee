// An Outlook data file: the reader's folder walk, every item's class and
// properties, and the mapping of each e-mail item to a stored row.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "pstdrop/pff.h"
#include "pstdrop/pstdrop.h"

namespace {

// An unset or empty TMPDIR falls back to /tmp. The process id in the name keeps fuzzing processes
// running side by side off each other's file.
std::string tempPst() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/zc-fuzz-" + std::to_string(getpid()) +
         ".pst";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = tempPst();
  // The path stays the same for the whole process, and "wb" truncates the file, so nothing of a
  // longer earlier input is left behind.
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  {
    // The inner scope destroys the reader before the descriptor it was opened on is closed.
    auto pst = zc::pstdrop::OpenPff(fd);
    if (pst) {
      const std::set<std::string> own = {"me@example.com"};
      (void)(*pst)->Walk([&](zc::pstdrop::Folder& folder) -> zc::ErrorOr<void> {
        auto items = folder.Items();
        // A folder without readable items still returns success, so one bad folder does not end
        // the walk as an error.
        if (!items || *items == nullptr) return {};
        zc::pstdrop::ItemCursor& it = **items;
        while (it.Next()) {
          const auto cls = it.Class();
          if (!zc::pstdrop::isMailClass(cls)) continue;
          auto props = it.Read();
          if (!props) continue;
          (void)zc::pstdrop::mapMessage(*props, it.NID(), folder.Name(),
                                        zc::pstdrop::isSentFolder(folder.Name()), own, "fuzz:me", "hash");
        }
        return {};
      });
    }
  }
  ::close(fd);
  return 0;
}

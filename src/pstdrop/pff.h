#pragma once

#include <memory>

#include "pstdrop/reader.h"
#include "util/error.h"

namespace zc::pstdrop {

// Opens the Outlook data file (PST or OST) read through `fd`, which the
// caller keeps open until the reader is gone. Reads go through pread, so
// the file is never loaded whole. A file that is not a mail store the
// reader can open fails with std::errc::invalid_argument and a text that
// says what it is ("not an Outlook data file (.pst/.ost)", with the
// library's words when the file began like one; "an Outlook personal
// address book, not a mail store"); other errors are the reader's own
// text.
ErrorOr<std::unique_ptr<Pst>> OpenPff(int fd);

}  // namespace zc::pstdrop

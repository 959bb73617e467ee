#include "pstdrop/pff.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// libpff declares its file-handle entry points only when told that libbfio
// is there.
#define LIBPFF_HAVE_BFIO 1
#include <libbfio.h>
#include <libpff.h>

#include "util/files.h"
#include "util/meter.h"
#include "util/text.h"

namespace zc::pstdrop {
namespace {

// Property tags (identifier only; value types are checked where read).
constexpr uint32_t kMessageClass = 0x001A;
constexpr uint32_t kSubject = 0x0037;
constexpr uint32_t kClientSubmitTime = 0x0039;
constexpr uint32_t kConversationTopic = 0x0070;
constexpr uint32_t kTransportHeaders = 0x007D;
constexpr uint32_t kSenderEmail = 0x0C1F;
constexpr uint32_t kDisplayCc = 0x0E03;
constexpr uint32_t kDisplayTo = 0x0E04;
constexpr uint32_t kDeliveryTime = 0x0E06;
constexpr uint32_t kBody = 0x1000;
constexpr uint32_t kBodyHTML = 0x1013;
constexpr uint32_t kInternetMessageID = 0x1035;
constexpr uint32_t kInternetReferences = 0x1039;
constexpr uint32_t kInReplyTo = 0x1042;
constexpr uint32_t kDisplayName = 0x3001;
constexpr uint32_t kAttachFilename = 0x3704;
constexpr uint32_t kAttachLongFilename = 0x3707;
constexpr uint32_t kInternetCodepage = 0x3FDE;
constexpr uint32_t kMessageCodepage = 0x3FFD;

constexpr uint32_t kTypeString8 = 0x001E;
constexpr uint32_t kTypeUnicode = 0x001F;

constexpr uint32_t kCodepageUTF16LE = 1200;

// What a file is that the library does not open, said of the file.
constexpr std::string_view kNotADataFile = "not an Outlook data file (.pst/.ost)";

// Deeper folder trees than this are taken for a damaged hierarchy that
// loops back on itself.
constexpr int kMaxFolderDepth = 256;

// The text of a libpff error, which is freed. The library stacks one line
// per layer, innermost first: the innermost says what was wrong, the
// outermost what was being done.
Error pffError(libpff_error_t* e, std::string_view what) {
  if (e == nullptr) return Error(std::string(what));
  std::string text(4096, '\0');
  int n = libpff_error_backtrace_sprint(e, text.data(), text.size());
  libpff_error_free(&e);
  text.resize(n > 0 ? std::min(static_cast<size_t>(n), text.size()) : 0);
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) text.pop_back();
  std::vector<std::string_view> lines;
  for (std::string_view l : util::Split(text, '\n')) {
    l = util::TrimASCIISpace(l);
    // Each line names the library function it comes from ("libpff_x_y:
    // unable to ..."); the words after it are what a person can use.
    const size_t colon = l.find(": ");
    if (colon != std::string_view::npos &&
        l.substr(0, colon).find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") ==
            std::string_view::npos) {
      l.remove_prefix(colon + 2);
    }
    if (!l.empty()) lines.push_back(l);
  }
  if (lines.empty()) return Error(std::string(what));
  std::string msg(lines.back());
  if (lines.size() > 1) msg += " (" + std::string(lines.front()) + ")";
  return Error(util::ValidUTF8(msg));
}

// Owns one libpff or libbfio object that `Free` releases.
template <auto Free>
class Owned {
 public:
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Owned() { reset(); }

  intptr_t* get() const { return p_; }
  // For the out-parameter of a call that creates the object.
  intptr_t** out() {
    reset();
    return &p_;
  }
  void reset() {
    if (p_ != nullptr) (void)Free(&p_, nullptr);
    p_ = nullptr;
  }

 private:
  intptr_t* p_ = nullptr;
};

using PffItem = Owned<libpff_item_free>;
using PffRecordSet = Owned<libpff_record_set_free>;
using PffRecordEntry = Owned<libpff_record_entry_free>;
using BfioHandle = Owned<libbfio_handle_free>;

// An open libpff file: closed, then freed.
class PffFile {
 public:
  PffFile() = default;
  PffFile(const PffFile&) = delete;
  PffFile& operator=(const PffFile&) = delete;
  ~PffFile() {
    if (f_ == nullptr) return;
    if (open_) (void)libpff_file_close(f_, nullptr);
    (void)libpff_file_free(&f_, nullptr);
  }
  libpff_file_t* get() const { return f_; }
  libpff_file_t** out() { return &f_; }
  void set_open() { open_ = true; }

 private:
  libpff_file_t* f_ = nullptr;
  bool open_ = false;
};

// --- The file as libbfio sees it: reads at an offset of our own descriptor.

struct FdIO {
  int fd = -1;
  off64_t offset = 0;
  size64_t size = 0;
};

FdIO* fdio(intptr_t* h) { return reinterpret_cast<FdIO*>(h); }

int fdFree(intptr_t** h, libbfio_error_t** /*err*/) {
  delete fdio(*h);
  *h = nullptr;
  return 1;
}
int fdClone(intptr_t** dst, intptr_t* src, libbfio_error_t** /*err*/) {
  if (src == nullptr) {
    *dst = nullptr;
    return 1;
  }
  *dst = reinterpret_cast<intptr_t*>(new FdIO(*fdio(src)));
  return 1;
}
int fdOpen(intptr_t* /*h*/, int /*flags*/, libbfio_error_t** /*err*/) { return 1; }
int fdClose(intptr_t* /*h*/, libbfio_error_t** /*err*/) { return 0; }
ssize_t fdRead(intptr_t* h, uint8_t* buf, size_t size, libbfio_error_t** /*err*/) {
  FdIO* io = fdio(h);
  auto got = util::ReadFullAt(io->fd, reinterpret_cast<char*>(buf), size, io->offset, "pst");
  if (!got) return -1;
  io->offset += static_cast<int64_t>(*got);
  util::CountInputBytes(*got);
  return static_cast<ssize_t>(*got);
}
ssize_t fdWrite(intptr_t* /*h*/, const uint8_t* /*buf*/, size_t /*size*/, libbfio_error_t** /*err*/) {
  return -1;
}
off64_t fdSeek(intptr_t* h, off64_t offset, int whence, libbfio_error_t** /*err*/) {
  FdIO* io = fdio(h);
  off64_t base = 0;
  if (whence == SEEK_CUR) base = io->offset;
  if (whence == SEEK_END) base = static_cast<off64_t>(io->size);
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
  if (offset < 0 && -offset > base) return -1;
  io->offset = base + offset;
  return io->offset;
}
int fdExists(intptr_t* /*h*/, libbfio_error_t** /*err*/) { return 1; }
int fdIsOpen(intptr_t* /*h*/, libbfio_error_t** /*err*/) { return 1; }
int fdSize(intptr_t* h, size64_t* size, libbfio_error_t** /*err*/) {
  *size = fdio(h)->size;
  return 1;
}

// --- Properties, read from an item's first record set.

// The entry `id` of `rs`; empty when the item lacks it.
ErrorOr<PffRecordEntry> entry(libpff_record_set_t* rs, uint32_t id) {
  PffRecordEntry re;
  libpff_error_t* e = nullptr;
  int rc = libpff_record_set_get_entry_by_type(rs, id, 0, re.out(),
                                               LIBPFF_ENTRY_VALUE_FLAG_MATCH_ANY_VALUE_TYPE, &e);
  if (rc < 0) return Fail(pffError(e, "unreadable property"));
  return re;
}

ErrorOr<std::string> entryBytes(libpff_record_entry_t* re) {
  libpff_error_t* e = nullptr;
  size_t size = 0;
  if (libpff_record_entry_get_data_size(re, &size, &e) != 1) return Fail(pffError(e, "unreadable value"));
  std::string data(size, '\0');
  if (size == 0) return data;
  if (libpff_record_entry_get_data(re, reinterpret_cast<uint8_t*>(data.data()), size, &e) != 1) {
    return Fail(pffError(e, "unreadable value"));
  }
  return data;
}

uint32_t valueType(libpff_record_entry_t* re) {
  uint32_t t = 0;
  libpff_error_t* e = nullptr;
  if (libpff_record_entry_get_value_type(re, &t, &e) != 1) libpff_error_free(&e);
  return t;
}

void trimNULs(std::string* s) {
  while (!s->empty() && s->back() == '\0') s->pop_back();
}

// Text property `id`: UTF-16 strings as they are, 8-bit strings and
// binary values in `codepage`. Empty when absent.
ErrorOr<std::string> stringProp(libpff_record_set_t* rs, uint32_t id, uint32_t codepage) {
  auto re = entry(rs, id);
  if (!re) return Fail(re.error());
  if (re->get() == nullptr) return std::string();
  auto bytes = entryBytes(re->get());
  if (!bytes) return Fail(bytes.error());
  std::string s = DecodeCodepage(*bytes, valueType(re->get()) == kTypeUnicode ? kCodepageUTF16LE : codepage);
  trimNULs(&s);
  return s;
}

// Time property `id` as FILETIME; 0 when absent.
ErrorOr<int64_t> timeProp(libpff_record_set_t* rs, uint32_t id) {
  auto re = entry(rs, id);
  if (!re) return Fail(re.error());
  if (re->get() == nullptr) return int64_t{0};
  uint64_t ft = 0;
  libpff_error_t* e = nullptr;
  if (libpff_record_entry_get_data_as_filetime(re->get(), &ft, &e) != 1) {
    return Fail(pffError(e, "unreadable time"));
  }
  return static_cast<int64_t>(ft);
}

// 32-bit integer property `id`; 0 when absent or unreadable.
uint32_t intProp(libpff_record_set_t* rs, uint32_t id) {
  auto re = entry(rs, id);
  if (!re || re->get() == nullptr) return 0;
  uint32_t v = 0;
  libpff_error_t* e = nullptr;
  if (libpff_record_entry_get_data_as_32bit_integer(re->get(), &v, &e) != 1) {
    libpff_error_free(&e);
    return 0;
  }
  return v;
}

ErrorOr<PffRecordSet> recordSet(libpff_item_t* item) {
  PffRecordSet rs;
  libpff_error_t* e = nullptr;
  if (libpff_item_get_record_set_by_index(item, 0, rs.out(), &e) != 1) {
    return Fail(pffError(e, "item has no properties"));
  }
  return rs;
}

// Attachment names, long name before short one. Any failure ends the list
// with what was read: an attachment table that cannot be read means no
// names, not a lost message.
std::vector<std::string> attachmentNames(libpff_item_t* msg, uint32_t codepage) {
  std::vector<std::string> names;
  int n = 0;
  libpff_error_t* e = nullptr;
  if (libpff_message_get_number_of_attachments(msg, &n, &e) != 1) {
    libpff_error_free(&e);
    return names;
  }
  for (int i = 0; i < n; ++i) {
    PffItem att;
    if (libpff_message_get_attachment(msg, i, att.out(), &e) != 1) {
      libpff_error_free(&e);
      break;
    }
    auto rs = recordSet(att.get());
    if (!rs) continue;
    std::string name;
    if (auto s = stringProp(rs->get(), kAttachLongFilename, codepage); s) name = std::move(*s);
    if (name.empty()) {
      if (auto s = stringProp(rs->get(), kAttachFilename, codepage); s) name = std::move(*s);
    }
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

class PffItems final : public ItemCursor {
 public:
  PffItems(libpff_item_t* folder, int count, uint32_t file_codepage)
      : folder_(folder), count_(count), file_codepage_(file_codepage) {}

  bool Next() override {
    item_.reset();
    rs_.reset();
    rs_read_ = false;
    if (next_ >= count_ || err_) return false;
    libpff_error_t* e = nullptr;
    if (libpff_folder_get_sub_message(folder_, next_, item_.out(), &e) != 1) {
      err_ = pffError(e, "unreadable item");
      return false;
    }
    ++next_;
    libpff_error_t* e2 = nullptr;
    nid_ = 0;
    if (libpff_item_get_identifier(item_.get(), &nid_, &e2) != 1) libpff_error_free(&e2);
    return true;
  }
  const std::optional<Error>& Err() const override { return err_; }
  uint32_t NID() const override { return nid_; }

  std::optional<std::string> Class() override {
    libpff_record_set_t* rs = records();
    if (rs == nullptr) return std::nullopt;
    auto re = entry(rs, kMessageClass);
    if (!re || re->get() == nullptr) return std::nullopt;
    auto bytes = entryBytes(re->get());
    if (!bytes) return std::nullopt;
    std::string cls =
        DecodeCodepage(*bytes, valueType(re->get()) == kTypeUnicode ? kCodepageUTF16LE : file_codepage_);
    trimNULs(&cls);
    return cls;
  }

  ErrorOr<Props> Read() override {
    libpff_record_set_t* rs = records();
    if (rs == nullptr) return Fail(*rs_err_);
    uint32_t cp = intProp(rs, kMessageCodepage);
    if (cp == 0) cp = file_codepage_;
    const uint32_t internet_cp = intProp(rs, kInternetCodepage);

    Props p;
    struct Text {
      uint32_t id;
      std::string* out;
    };
    const Text texts[] = {
        {kTransportHeaders, &p.TransportHeaders},
        {kSubject, &p.Subject},
        {kSenderEmail, &p.SenderEmail},
        {kInternetMessageID, &p.InternetMessageID},
        {kDisplayTo, &p.DisplayTo},
        {kDisplayCc, &p.DisplayCc},
        {kConversationTopic, &p.ConversationTopic},
        {kInternetReferences, &p.InternetReferences},
        {kInReplyTo, &p.InReplyTo},
        {kBody, &p.Body},
    };
    for (const Text& t : texts) {
      auto s = stringProp(rs, t.id, cp);
      if (!s) return Fail(s.error());
      *t.out = std::move(*s);
    }
    p.Subject = StripSubjectMarker(std::move(p.Subject));
    // The HTML body is mostly kept as bytes in the item's internet code
    // page rather than as text; without that code page the bytes are read
    // as UTF-8. An 8-bit string form is in the item's own code page.
    auto html = entry(rs, kBodyHTML);
    if (!html) return Fail(html.error());
    if (html->get() != nullptr) {
      auto bytes = entryBytes(html->get());
      if (!bytes) return Fail(bytes.error());
      const uint32_t type = valueType(html->get());
      uint32_t html_cp = internet_cp;
      if (type == kTypeUnicode) html_cp = kCodepageUTF16LE;
      if (type == kTypeString8 && html_cp == 0) html_cp = cp;
      p.BodyHTML = DecodeCodepage(*bytes, html_cp);
      trimNULs(&p.BodyHTML);
    }
    auto delivered = timeProp(rs, kDeliveryTime);
    if (!delivered) return Fail(delivered.error());
    p.DeliveryTime = *delivered;
    auto submitted = timeProp(rs, kClientSubmitTime);
    if (!submitted) return Fail(submitted.error());
    p.SubmitTime = *submitted;
    p.AttachmentNames = attachmentNames(item_.get(), cp);
    return p;
  }

 private:
  libpff_record_set_t* records() {
    if (!rs_read_) {
      rs_read_ = true;
      auto rs = recordSet(item_.get());
      if (rs) {
        rs_ = std::move(*rs);
        rs_err_.reset();
      } else {
        rs_err_ = rs.error();
      }
    }
    return rs_.get();
  }

  libpff_item_t* folder_;
  int count_;
  uint32_t file_codepage_;
  int next_ = 0;
  PffItem item_;
  uint32_t nid_ = 0;
  PffRecordSet rs_;
  bool rs_read_ = false;
  std::optional<Error> rs_err_;
  std::optional<Error> err_;
};

class PffFolder final : public Folder {
 public:
  PffFolder(libpff_item_t* folder, uint32_t file_codepage) : folder_(folder), file_codepage_(file_codepage) {
    // The root has no name; a name that cannot be read makes the folder's
    // items unreadable too, so the failure is reported there.
    auto rs = recordSet(folder);
    if (!rs) {
      name_err_ = rs.error();
      return;
    }
    auto name = stringProp(rs->get(), kDisplayName, file_codepage);
    if (name) {
      name_ = std::move(*name);
    } else {
      name_err_ = name.error();
    }
  }

  const std::string& Name() const override { return name_; }

  ErrorOr<std::unique_ptr<ItemCursor>> Items() override {
    if (name_err_) return Fail(*name_err_);
    int n = 0;
    libpff_error_t* e = nullptr;
    if (libpff_folder_get_number_of_sub_messages(folder_, &n, &e) != 1) {
      return Fail(pffError(e, "unreadable message list"));
    }
    if (n <= 0) return std::unique_ptr<ItemCursor>();
    return std::unique_ptr<ItemCursor>(std::make_unique<PffItems>(folder_, n, file_codepage_));
  }

 private:
  libpff_item_t* folder_;
  uint32_t file_codepage_;
  std::string name_;
  std::optional<Error> name_err_;
};

class PffPst final : public Pst {
 public:
  ErrorOr<void> Walk(const FolderVisit& visit) override {
    PffItem root;
    libpff_error_t* e = nullptr;
    int rc = libpff_file_get_root_folder(file_.get(), root.out(), &e);
    // A forged header can open without any folder behind it.
    if (rc != 1) return Wrap("read root folder", pffError(e, "not found"));
    return walk(root.get(), visit, 0);
  }

  BfioHandle handle_;  // released after the file
  PffFile file_;
  uint32_t codepage_ = 1252;

 private:
  ErrorOr<void> walk(libpff_item_t* folder, const FolderVisit& visit, int depth) {
    if (depth > kMaxFolderDepth) return Err("folder tree deeper than " + std::to_string(kMaxFolderDepth));
    std::string name;
    {
      PffFolder f(folder, codepage_);
      if (auto r = visit(f); !r) return r;
      name = f.Name();
    }
    int n = 0;
    libpff_error_t* e = nullptr;
    if (libpff_folder_get_number_of_sub_folders(folder, &n, &e) != 1) {
      return Wrap("read subfolders of " + util::Quote(name), pffError(e, "unreadable"));
    }
    for (int i = 0; i < n; ++i) {
      PffItem sub;
      if (libpff_folder_get_sub_folder(folder, i, sub.out(), &e) != 1) {
        return Wrap("read subfolder " + std::to_string(i + 1) + " of " + util::Quote(name),
                    pffError(e, "unreadable"));
      }
      if (auto r = walk(sub.get(), visit, depth + 1); !r) return r;
    }
    return {};
  }
};

}  // namespace

ErrorOr<std::unique_ptr<Pst>> OpenPff(int fd) {
  const util::FileInfo info = util::InfoOfFd(fd);
  if (!info.Exists()) return Fail(ErrnoError("stat", info.Errno));
  auto pst = std::make_unique<PffPst>();

  auto* io = new FdIO{fd, 0, static_cast<size64_t>(info.Size)};
  libbfio_error_t* berr = nullptr;
  if (libbfio_handle_initialize(pst->handle_.out(), reinterpret_cast<intptr_t*>(io), fdFree, fdClone, fdOpen,
                                fdClose, fdRead, fdWrite, fdSeek, fdExists, fdIsOpen, fdSize,
                                LIBBFIO_FLAG_IO_HANDLE_MANAGED | LIBBFIO_FLAG_IO_HANDLE_CLONE_BY_FUNCTION,
                                &berr) != 1) {
    libbfio_error_free(&berr);
    delete io;
    return Err("cannot set up file reading");
  }

  libpff_error_t* e = nullptr;
  if (libpff_file_initialize(pst->file_.out(), &e) != 1) return Fail(pffError(e, "cannot set up reader"));
  if (libpff_file_open_file_io_handle(pst->file_.get(), pst->handle_.get(), LIBPFF_OPEN_READ, &e) != 1) {
    // A file that does not even begin like one: the library's account of
    // its header checks would only say the same at length.
    char magic[4] = {};
    const bool looks_like_one =
        ::pread(fd, magic, sizeof magic, 0) == sizeof magic && std::memcmp(magic, "!BDN", 4) == 0;
    if (!looks_like_one) {
      libpff_error_free(&e);
      return Err(std::string(kNotADataFile), std::make_error_code(std::errc::invalid_argument));
    }
    return Err(std::string(kNotADataFile) + " that can be read: " + pffError(e, "").Message(),
               std::make_error_code(std::errc::invalid_argument));
  }
  pst->file_.set_open();

  uint8_t content = 0;
  if (libpff_file_get_content_type(pst->file_.get(), &content, &e) != 1) {
    return Fail(pffError(e, "unknown content type"));
  }
  if (content != LIBPFF_FILE_CONTENT_TYPE_PST && content != LIBPFF_FILE_CONTENT_TYPE_OST) {
    return Err("an Outlook personal address book, not a mail store",
               std::make_error_code(std::errc::invalid_argument));
  }
  int cp = 0;
  if (libpff_file_get_ascii_codepage(pst->file_.get(), &cp, &e) == 1 && cp > 0) {
    pst->codepage_ = static_cast<uint32_t>(cp);
  } else {
    libpff_error_free(&e);
  }
  return std::unique_ptr<Pst>(std::move(pst));
}

}  // namespace zc::pstdrop

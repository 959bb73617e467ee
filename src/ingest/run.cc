#include <utility>

#include "ingest/ahead.h"
#include "ingest/ingest.h"
#include "mail/parse.h"
#include "mbox/scanner.h"

namespace zc::ingest {
namespace {

Prepared parseOne(const mbox::Scanned& s, const mbox::Drop& drop, const std::string& name,
                  const std::string& source_id, const std::set<std::string>& own) {
  Prepared it;
  auto p = mail::Parse(s.Bytes, s.EnvelopeDate);
  if (!p) {
    // Inside a takeout the offset alone does not say which entry it is in.
    it.Note = (name.empty() ? "parse at offset " : "parse " + name + " at offset ") +
              std::to_string(s.Offset) + ": " + p.error().Message();
    return it;
  }
  it.Parsed = true;
  std::string direction = Direction(p->From, own);
  it.Msg = ToMessage(std::move(*p), source_id, direction, drop.RawRef(name, s.Offset));
  return it;
}

}  // namespace

ErrorOr<void> runStream(store::Store& st, const mbox::Drop& drop, const std::string& name,
                        mbox::ByteSource& stream, const std::string& source_id,
                        const std::set<std::string>& own, Result& result, const Progress& progress) {
  Writer w = NewWriter(st, result, progress);
  std::optional<Error> read_err;

  // Scanning and parsing run on a second thread, ahead of the writer.
  auto r = WriteAhead(w, result, [&](const Emit& emit) {
    mbox::Scanner sc = mbox::NewScanner(stream);
    mbox::Scanned s;
    while (sc.Next(&s)) {
      // Two envelope lines in a row: nothing to store, nothing to count.
      if (s.Bytes.empty()) continue;
      if (!emit(parseOne(s, drop, name, source_id, own))) break;
    }
    read_err = sc.ReadErr();
  });
  if (!r) return r;

  // A damaged entry (checksum mismatch, cut data) or a failing disk: what
  // was read is kept, and the run must not pass for complete.
  if (read_err) {
    result.Note(name.empty() ? read_err->Message() : "read " + name + ": " + read_err->Message());
  }
  return w.Flush();
}

ErrorOr<void> Run(store::Store& st, const mbox::Drop& drop, const std::string& source_id,
                  const std::set<std::string>& own, const Progress& progress, Result& result) {
  // Every writer has committed or rolled back when this goes away.
  store::RelaxedMerging relaxed(st);
  for (const mbox::Stream& s : drop.Streams) {
    auto opened = s.Open();
    if (!opened) {
      result.Note("open " + s.Name + ": " + opened.error().Message());
      continue;
    }
    auto r = runStream(st, drop, s.Name, **opened, source_id, own, result, progress);
    opened->reset();
    if (!r) return r;
  }
  // Damage found when the archive was listed; inside a stream its read
  // note came first, past the last one this is the only trace of it.
  if (!drop.Note.empty()) result.Note(drop.Note);
  return {};
}

}  // namespace zc::ingest

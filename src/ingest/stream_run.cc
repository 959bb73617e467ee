#include <optional>
#include <utility>

#include "ingest/ahead.h"
#include "ingest/gmail_labels.h"
#include "ingest/ingest.h"
#include "mail/parse.h"
#include "mbox/scanner.h"
#include "util/files.h"
#include "util/text.h"

namespace zc::ingest {
namespace {

Prepared parseOne(const mbox::Scanned& s, const mbox::Drop& drop, const std::string& name, const Sink& sink,
                  const StreamHook& hook) {
  Prepared it;
  auto p = mail::Parse(s.Bytes, s.EnvelopeDate);
  if (!p) {
    it.Note = hook.ParseNote + " at offset " + std::to_string(s.Offset) + ": " + p.error().Message();
    if (hook.ValidNotes) it.Note = util::ValidUTF8(it.Note);
    return it;
  }
  it.Parsed = true;
  const bool sent = hook.SentClass || (hook.ByLabels && ClassByLabels(s.Bytes) == LabelClass::Sent);
  it.Msg = sink.Row(std::move(*p), sent, drop.RawRef(name, s.Offset));
  return it;
}

}  // namespace

ErrorOr<void> RunStream(Sink& sink, const mbox::Drop& drop, const std::string& name, util::ByteSource& stream,
                        const StreamHook& hook) {
  Writer w(sink);
  std::optional<Error> read_err;
  int64_t excluded = 0;

  // Scanning and parsing run on a second thread, ahead of the writer.
  auto r = WriteAhead(w, [&](const Emit& emit) {
    mbox::Scanner sc = mbox::NewScanner(stream);
    mbox::Scanned s;
    // With LastSettled, each message is handed over once the next one
    // begins; the last one waits for the end of the stream.
    std::optional<mbox::Scanned> held;
    bool stopped = false;
    while (sc.Next(&s)) {
      // Two envelope lines in a row: nothing to store, nothing to count.
      if (s.Bytes.empty()) continue;
      if (hook.Keep && !hook.Keep(s.Bytes)) continue;
      if (hook.ByLabels && ClassByLabels(s.Bytes) == LabelClass::Excluded) {
        ++excluded;
        continue;
      }
      s.Offset += hook.Start;
      if (!hook.LastSettled) {
        if (!emit(parseOne(s, drop, name, sink, hook))) break;
        continue;
      }
      if (held && !emit(parseOne(*held, drop, name, sink, hook))) {
        stopped = true;
        break;
      }
      held = std::move(s);
      s = mbox::Scanned{};
    }
    read_err = sc.ReadErr();
    if (!held || stopped) return;
    // A read error cut the stream anyway: what was read is kept and noted.
    if (read_err || hook.LastSettled()) {
      (void)emit(parseOne(*held, drop, name, sink, hook));
    } else if (hook.Left != nullptr) {
      ++*hook.Left;
    }
  });
  if (!r) return r;
  sink.Res().Excluded += excluded;
  if (read_err && hook.ReadErr != nullptr) *hook.ReadErr = read_err->Message();

  // A damaged entry (checksum mismatch, cut data) or a failing disk: what
  // was read is kept, and the run must not pass for complete.
  if (read_err) {
    std::string note =
        hook.ReadNote.empty() ? read_err->Message() : hook.ReadNote + ": " + read_err->Message();
    sink.Note(hook.ValidNotes ? util::ValidUTF8(note) : note);
  }
  return w.Flush(hook.Last);
}

ErrorOr<void> Run(Sink& sink, const mbox::Drop& drop) {
  // Every writer has committed or rolled back when this goes away.
  store::RelaxedMerging relaxed(sink.St());
  const Sink::Step& last = sink.Last();
  // Damage found when the archive was listed; inside a stream its read
  // note came first, past the last one this is the only trace of it. It is
  // noted before the last step, which must know the run is not whole.
  bool listing_noted = drop.Note.empty();
  auto noteListing = [&] {
    if (!listing_noted) sink.Note(drop.Note);
    listing_noted = true;
  };
  for (size_t i = 0; i < drop.Streams.size(); ++i) {
    const mbox::Stream& s = drop.Streams[i];
    const bool final = i + 1 == drop.Streams.size();
    auto opened = s.Open();
    if (!opened) {
      sink.Note("open " + s.Name + ": " + opened.error().Message());
      continue;
    }
    StreamHook hook;
    // Only Google's exports carry the label header: where it is there, it
    // says which folders the message lies in.
    hook.ByLabels = true;
    // A file still being written (a mail program exporting, a scheduled
    // run meeting a download): its last message may be cut.
    int64_t left = 0;
    if (drop.Streams.size() == 1 && drop.Stamp) {
      hook.LastSettled = [&drop] { return util::StampOf(drop.Path) == drop.Stamp; };
      hook.Left = &left;
    }
    if (!s.Name.empty()) {
      // Inside a takeout the offset alone does not say which entry it is in.
      hook.ReadNote = "read " + s.Name;
      hook.ParseNote = "parse " + s.Name;
    }
    if (final && last) {
      hook.Last = [&](store::Tx& tx) -> ErrorOr<void> {
        noteListing();
        // Noted below, once the stream is through; the last step must
        // know now that the run is not whole.
        if (left != 0) return {};
        return last(tx);
      };
    }
    auto r = RunStream(sink, drop, s.Name, **opened, hook);
    opened->reset();
    if (!r) return r;
    if (left != 0) sink.Note("last message left for the next run (the file is still being written)");
  }
  noteListing();
  return {};
}

}  // namespace zc::ingest

// Parses a corpus of messages on one core and prints MB/s and messages/s.
//
// The corpus replicates the real messages of the mbox fixtures and adds
// synthetic messages whose base64 attachments make up most of the bytes.
//
//   parse_bench [fixtures-mbox-dir] [attachment-corpus-megabytes]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mail/parse.h"

namespace {

// Binary mode keeps CRLF line ends as they are in the file. A file that cannot be opened yields an
// empty string, from which splitMbox makes no messages.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits an mbox at lines that begin with "From ", dropping those lines.
std::vector<std::string> splitMbox(const std::string& data) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t next = data.find("\nFrom ", pos == 0 ? 0 : pos);
    while (next != std::string::npos && next + 1 == pos) next = data.find("\nFrom ", next + 1);
    // The newline before the next separator stays with the current chunk, so the next chunk starts
    // right at "From ". For "From a\nx\nFrom b\ny\n" the match is at 8 and end is 9; the first
    // chunk becomes "x\n" once its separator line is cut.
    size_t end = next == std::string::npos ? data.size() : next + 1;
    std::string chunk = data.substr(pos, end - pos);
    // This is a prefix test. Text ahead of the first separator fails it and is kept as a message
    // of its own, while a chunk that is nothing but a separator line becomes empty and is dropped
    // below.
    if (chunk.rfind("From ", 0) == 0) {
      size_t nl = chunk.find('\n');
      chunk = nl == std::string::npos ? "" : chunk.substr(nl + 1);
    }
    if (!chunk.empty()) out.push_back(std::move(chunk));
    pos = end;
  }
  return out;
}

// Turns each 3 input bytes into 4 characters and pads the last group with '='. The result ends in
// CRLF even for empty input, so a delimiter line can follow it directly.
std::string base64Lines(const std::string& in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(in.size() * 4 / 3 + in.size() / 38 + 8);
  size_t col = 0;
  for (size_t i = 0; i < in.size(); i += 3) {
    // Missing bytes count as zero bits: "Ma" gives 0x4D6100, whose first three 6-bit groups 19, 22
    // and 4 become "TWE", and the absent third byte becomes "=".
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < in.size() ? kAlphabet[v & 63] : '=');
    // A full line is 19 groups, or 57 input bytes. Input that ends exactly there gets this line
    // break and the final one, hence a blank line.
    if ((col += 4) == 76) {
      out += "\r\n";
      col = 0;
    }
  }
  return out + "\r\n";
}

// Builds a multipart/mixed message: a nested multipart/alternative with plain and HTML text, then
// one to three base64 attachments. Sizes, contents and part of the boundary come from rng, so the
// result depends on all earlier draws as well as on n.
std::string syntheticMessage(std::mt19937_64& rng, int n) {
  std::uniform_int_distribution<int> count(1, 3);
  std::uniform_int_distribution<size_t> size(50 * 1000, 1500 * 1000);
  // The inner boundary is this one with "alt-" in front, so neither delimiter line begins with the
  // other. Base64 text has no '-', so a payload cannot imitate one.
  std::string b = "----=_Part_" + std::to_string(n) + "_" + std::to_string(rng() % 100000);
  std::string m =
      "Return-Path: <sender@example.org>\r\n"
      "Received: from mx.example.org (mx.example.org [192.0.2.1])\r\n\tby mail.example.com with ESMTPS;"
      " Tue, 3 Mar 2020 10:00:00 +0100\r\n"
      "From: =?utf-8?q?S=C3=A9bastien_Sender?= <Sender@Example.org>\r\n"
      "To: \"Team, All\" <team@example.com>, bob@example.com\r\n"
      "Cc: carol@example.com\r\n"
      "Subject: Re: AW: quarterly figures " +
      std::to_string(n) +
      "\r\n"
      "Date: Tue, 3 Mar 2020 10:00:00 +0100\r\n"
      "Message-ID: <msg" +
      std::to_string(n) +
      "@example.org>\r\n"
      "References: <root@example.org> <msg" +
      std::to_string(n - 1) +
      "@example.org>\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"" +
      b +
      "\"\r\n\r\n"
      "This is a multi-part message in MIME format.\r\n"
      "--" +
      b + "\r\nContent-Type: multipart/alternative; boundary=\"alt-" + b +
      "\"\r\n\r\n"
      "--alt-" +
      b +
      "\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
      "Hello team,=0D=0A=0D=0Aplease find the figures attached. Caf=C3=A9 at 10.\r\n"
      "--alt-" +
      b +
      "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
      "<html><body><p>Hello team,</p><p>please find the figures attached.</p></body></html>\r\n"
      "--alt-" +
      b + "--\r\n";
  int k = count(rng);
  for (int i = 0; i < k; ++i) {
    std::string payload(size(rng), '\0');
    // One 64-bit draw fills eight bytes, lowest first; the inner bound cuts the last draw short
    // when the size is not a multiple of 8.
    for (size_t j = 0; j < payload.size(); j += 8) {
      uint64_t r = rng();
      for (size_t q = 0; q < 8 && j + q < payload.size(); ++q)
        payload[j + q] = static_cast<char>(r >> (8 * q));
    }
    m += "--" + b + "\r\nContent-Type: application/pdf; name=\"report-" + std::to_string(i) +
         ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"report-" +
         std::to_string(i) + ".pdf\"\r\n\r\n" + base64Lines(payload);
  }
  m += "--" + b + "--\r\n";
  return m;
}

struct Figures {
  double seconds = 0;
  size_t bytes = 0;
  size_t messages = 0;
};

// Times one pass over the corpus. Adding result sizes to sink, which main prints at the end, keeps
// the parser's work in use.
Figures run(const std::vector<std::string>& corpus, size_t* sink) {
  Figures f;
  zc::util::Time fallback{1262304000, 0, true};
  auto t0 = std::chrono::steady_clock::now();
  for (const std::string& m : corpus) {
    auto p = zc::mail::Parse(m, fallback);
    if (p) *sink += p->BodyText.size() + p->AttachmentNames.size() + p->To.size() + p->TS.size();
    // Input bytes and messages count even when Parse returns nothing, so the rates describe what
    // was fed in.
    f.bytes += m.size();
    ++f.messages;
  }
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return f;
}

void report(const char* name, const std::vector<std::string>& corpus, size_t* sink) {
  Figures best;
  for (int pass = 0; pass < 3; ++pass) {
    Figures f = run(corpus, sink);
    // The first pass must be taken unconditionally: best.seconds starts at 0, and no measured time
    // would be below that.
    if (pass == 0 || f.seconds < best.seconds) best = f;
  }
  std::printf("%-28s %8zu msgs %9.1f MB  %8.3f s  %9.1f MB/s  %10.0f msgs/s\n", name, best.messages,
              best.bytes / 1e6, best.seconds, best.bytes / 1e6 / best.seconds, best.messages / best.seconds);
}

// Messages built to hurt: each is parsed once and timed on its own.
void hostile(size_t* sink) {
  struct Case {
    const char* name;
    std::string raw;
  };
  // All cases are built before the first is timed, so construction stays out of the figures but
  // every input is in memory at once.
  std::vector<Case> cases;
  {
    std::string m = "From: a@example.com\r\nSubject: s\r\n";
    // The leading space makes each line a continuation of Subject, giving one header field of
    // about 4 MB.
    for (int i = 0; i < 1000000; ++i) m += " w\r\n";
    cases.push_back({"1M continuation lines", m + "\r\nbody"});
  }
  {
    // Delimiter lines in order of opening; the closing ones go in reverse.
    std::string head = "Subject: deep\r\n";
    std::vector<std::string> closers;
    for (int k = 0; k < 10000; ++k) {
      std::string b = "b";
      b.append(std::to_string(k));
      // Each round ends with the opening delimiter line, so the Content-Type of the next round
      // becomes the header of the part just opened. That is what makes the levels nest.
      head.append("Content-Type: multipart/mixed; boundary=").append(b).append("\r\n\r\n--");
      head.append(b).append("\r\n");
      closers.push_back(b);
    }
    std::string tail;
    for (auto it = closers.rbegin(); it != closers.rend(); ++it)
      tail.append("\r\n--").append(*it).append("--\r\n");
    head.append("\r\ntext").append(tail);
    cases.push_back({"10,000 nested multiparts", head});
  }
  {
    // Each part takes 9 bytes and has neither headers nor text, which makes about 7.5 million
    // parts.
    std::string m = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    while (m.size() < (64u << 20)) m += "--b\r\n\r\n\r\n";
    cases.push_back({"64 MiB of empty parts", m});
  }
  {
    std::string m = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    while (m.size() < (64u << 20)) m += "--b\r\nContent-Disposition: attachment; filename=a\r\n\r\nx\r\n";
    cases.push_back({"64 MiB of tiny attachments", m});
  }
  {
    // Each 78-byte line decodes to 57 bytes, so the parser has roughly 73 MB of text to produce.
    std::string m = "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    std::string line = std::string(76, 'Q') + "\r\n";
    while (m.size() < 100u * 1000 * 1000) m += line;
    cases.push_back({"100 MB base64 text part", m});
  }
  {
    // After one real delimiter, each line starts with the same "--b" but goes on with X, and no
    // "--b--" ever follows. A search for the end has to run through the whole input.
    std::string m = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\n";
    while (m.size() < (64u << 20)) m += "--bX no closing delimiter\r\n";
    cases.push_back({"64 MiB unclosed multipart", m});
  }
  for (const Case& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    auto p = zc::mail::Parse(c.raw);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (p) *sink += p->BodyText.size() + p->AttachmentNames.size();
    std::printf("%-28s %9.1f MB  %8.3f s  %9.1f MB/s\n", c.name, c.raw.size() / 1e6, s,
                c.raw.size() / 1e6 / s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : ZC_FIXTURES_MBOX;
  size_t attach_mb = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 300;

  std::vector<std::string> real;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".mbox") files.push_back(e.path());
  }
  // Directory order is unspecified; sorting fixes the message order, on which the shuffled mix
  // below also depends.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    for (std::string& m : splitMbox(readFile(f))) real.push_back(std::move(m));
  }
  // Stopping here is also what lets the replication loop end: with no messages, real_bytes would
  // stay 0 forever.
  if (real.empty()) {
    std::fprintf(stderr, "no messages under %s\n", dir.c_str());
    return 1;
  }

  // Real messages replicated to about 20 MB.
  std::vector<std::string> real_corpus;
  size_t real_bytes = 0;
  // The size is checked between full rounds only, so every real message appears equally often. A 3
  // MB set is copied 7 times, to 21 MB.
  while (real_bytes < 20 * 1000 * 1000) {
    for (const std::string& m : real) {
      real_corpus.push_back(m);
      real_bytes += m.size();
    }
  }

  // The fixed seed makes the corpus and the later shuffle repeatable with the same standard
  // library. Both draw from this generator, so changing the attachment size changes the mixed
  // order too.
  std::mt19937_64 rng(42);
  std::vector<std::string> attach_corpus;
  size_t attach_bytes = 0, n = 0;
  while (attach_bytes < attach_mb * 1000 * 1000) {
    // Numbering starts at 1, and each message refers to the one numbered just below it.
    attach_corpus.push_back(syntheticMessage(rng, static_cast<int>(++n)));
    attach_bytes += attach_corpus.back().size();
  }

  // The mix: the attachment corpus with the real messages spread through it.
  std::vector<std::string> mixed = attach_corpus;
  mixed.insert(mixed.end(), real_corpus.begin(), real_corpus.end());
  std::shuffle(mixed.begin(), mixed.end(), rng);

  size_t sink = 0;
  std::printf("%zu real messages from %zu files; best of 3 passes, one core\n", real.size(), files.size());
  report("real messages (replicated)", real_corpus, &sink);
  report("attachment-heavy synthetic", attach_corpus, &sink);
  report("mixed", mixed, &sink);
  std::printf("hostile messages, one parse each:\n");
  hostile(&sink);
  std::fprintf(stderr, "(checksum %zu)\n", sink);
  return 0;
}

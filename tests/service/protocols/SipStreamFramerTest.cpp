/*
 * Tests SipStreamFramer, which cuts a TCP byte stream into SIP messages. The message length comes
 * from Content-Length, CRLF runs are reported as keep-alives, and a message without a usable
 * Content-Length is reported as kMissingContentLength, after which framing stops. Bytes go in
 * through append or through prepare and commit. Frames come out of repeated next() calls until the
 * status is not kFrame: kNeedMore waits for bytes, kStopped follows a missing length, and
 * kTooLarge means a message exceeds the limit set at construction. Feed splits a stream at given
 * offsets and drains after each piece, so tests can show the frames do not depend on how reads
 * split the stream.
 */
#include "service/protocols/SipStreamFramer.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cv::protocols {
namespace {

struct Frame {
  SipTcpFrame kind;
  std::string bytes;

  // A keep-alive is known by its kind: "\r\n\r\n" split after its first CRLF is reported
  // by that first half.
  bool operator==(const Frame& other) const {
    // The kind is always compared, but the bytes only for messages.
    return kind == other.kind && (kind == SipTcpFrame::kKeepAlive || bytes == other.bytes);
  }
};

struct Outcome {
  std::vector<Frame> frames;
  // Holds the status of the last next() call, the one that ended Drain.
  SipStreamStatus last = SipStreamStatus::kNeedMore;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Frame& frame, std::ostream* out) {
  *out << static_cast<int>(frame.kind) << ":" << testing::PrintToString(frame.bytes);
}

void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << testing::PrintToString(outcome.frames) << " then " << static_cast<int>(outcome.last);
}

void Drain(SipStreamFramer& framer, Outcome& outcome) {
  for (;;) {
    const SipStreamResult result = framer.next();
    outcome.last = result.status;
    if (result.status != SipStreamStatus::kFrame) {
      return;
    }
    // The bytes are copied, so the Outcome holds its own strings after the framer moves on.
    outcome.frames.push_back({result.kind, std::string(result.bytes)});
  }
}

// Feeds the stream in the pieces cut at the given offsets, taking frames after each piece.
Outcome Feed(std::string_view stream, std::vector<std::size_t> cuts = {},
             std::size_t max_message = 1024) {
  SipStreamFramer framer(max_message);
  Outcome outcome;
  std::size_t from = 0;
  // The stream's end is added as the final cut, so no cuts means one piece, and two cuts mean
  // three pieces. Cuts must be in order and not past the end. Equal cuts feed an empty piece.
  cuts.push_back(stream.size());
  for (const std::size_t cut : cuts) {
    framer.append(stream.substr(from, cut - from));
    from = cut;
    Drain(framer, outcome);
  }
  return outcome;
}

constexpr auto kMessage = SipTcpFrame::kMessage;
constexpr auto kKeepAlive = SipTcpFrame::kKeepAlive;
constexpr auto kMissing = SipTcpFrame::kMissingContentLength;
constexpr auto kNeedMore = SipStreamStatus::kNeedMore;
constexpr auto kStopped = SipStreamStatus::kStopped;
constexpr auto kTooLarge = SipStreamStatus::kTooLarge;

// The length header may use the compact name "l", any case and blanks around the colon and value.
// Lines may end in bare LF. The first length header wins. A value with a sign, a letter, an inner
// blank, nothing, or more digits than fit is treated as missing. A missing length yields the
// header block alone as one frame, and the rest of the stream is left unframed. "\r\n\r\n" is one
// keep-alive and a lone "\r\n" is another, reported without waiting for a second CRLF.
TEST(SipStreamFramerTest, CutsTheStreamByContentLength) {
  const std::string invite = "INVITE sip:1@x SIP/2.0\r\nCall-ID: a\r\nContent-Length: 0\r\n\r\n";
  const std::string with_body = "INVITE sip:1@x SIP/2.0\r\nContent-Length: 4\r\n\r\nv=0\n";
  struct Case {
    const char* what;
    std::string stream;
    Outcome expected;
  };
  const Case cases[] = {
      {"two messages", invite + invite, {{{kMessage, invite}, {kMessage, invite}}, kNeedMore}},
      {"body, then the start of the next", with_body + "REG", {{{kMessage, with_body}}, kNeedMore}},
      {"body not complete", with_body.substr(0, with_body.size() - 1), {{}, kNeedMore}},
      {"compact name",
       "ACK x SIP/2.0\r\nl: 2\r\n\r\nab",
       {{{kMessage, "ACK x SIP/2.0\r\nl: 2\r\n\r\nab"}}}},
      {"any case, blanks around colon and value",
       "ACK x SIP/2.0\r\ncontent-LENGTH \t:\t 2 \r\n\r\nab",
       {{{kMessage, "ACK x SIP/2.0\r\ncontent-LENGTH \t:\t 2 \r\n\r\nab"}}}},
      {"bare line feeds", "ACK x SIP/2.0\nL:1\n\nbc", {{{kMessage, "ACK x SIP/2.0\nL:1\n\nb"}}}},
      {"line feed then CRLF", "ACK x\nl:1\n\r\nbc", {{{kMessage, "ACK x\nl:1\n\r\nb"}}}},
      {"a header that only begins alike",
       "ACK x\r\nLines: 1\r\nContent-Lengthy: 1\r\n\r\nb",
       {{{kMissing, "ACK x\r\nLines: 1\r\nContent-Lengthy: 1\r\n\r\n"}}, kStopped}},
      {"the start line is no header",
       "l: 1 x\r\n\r\nb",
       {{{kMissing, "l: 1 x\r\n\r\n"}}, kStopped}},
      {"missing: the rest is not framed",
       "ACK x\r\nVia: v\r\n\r\n" + invite,
       {{{kMissing, "ACK x\r\nVia: v\r\n\r\n"}}, kStopped}},
      {"not digits",
       "ACK x\r\nl: 4x\r\n\r\nabcd",
       {{{kMissing, "ACK x\r\nl: 4x\r\n\r\n"}}, kStopped}},
      {"negative", "ACK x\r\nl: -1\r\n\r\n", {{{kMissing, "ACK x\r\nl: -1\r\n\r\n"}}, kStopped}},
      {"empty", "ACK x\r\nl:  \r\n\r\n", {{{kMissing, "ACK x\r\nl:  \r\n\r\n"}}, kStopped}},
      {"inner blank",
       "ACK x\r\nl: 1 2\r\n\r\n",
       {{{kMissing, "ACK x\r\nl: 1 2\r\n\r\n"}}, kStopped}},
      {"overflow",
       "ACK x\r\nl: 99999999999999999999999\r\n\r\n",
       {{{kMissing, "ACK x\r\nl: 99999999999999999999999\r\n\r\n"}}, kStopped}},
      {"the first Content-Length decides",
       "ACK x\r\nl: 1\r\nl: 2\r\n\r\nab",
       {{{kMessage, "ACK x\r\nl: 1\r\nl: 2\r\n\r\na"}}, kNeedMore}},
      {"ping", "\r\n\r\n", {{{kKeepAlive, "\r\n\r\n"}}, kNeedMore}},
      {"lone CRLF", "\r\n", {{{kKeepAlive, "\r\n"}}, kNeedMore}},
      {"three CRLFs are a ping and a lone one",
       "\r\n\r\n\r\n",
       {{{kKeepAlive, "\r\n\r\n"}, {kKeepAlive, "\r\n"}}, kNeedMore}},
      {"keep-alives around a message",
       "\r\n" + invite + "\r\n\r\n",
       {{{kKeepAlive, "\r\n"}, {kMessage, invite}, {kKeepAlive, "\r\n\r\n"}}, kNeedMore}},
      {"half a ping is answered at once", "\r\n\r", {{{kKeepAlive, "\r\n"}}, kNeedMore}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(Feed(test.stream), test.expected) << test.what;
  }
}

// The limit covers the header block and the body together. With 64: "ACK x\r\nl: 48\r\n\r\n" is 16
// bytes, plus 48 makes exactly 64 and passes. l: 49 makes 65 and fails at once. "ACK x\r\nVia: "
// is 12 bytes, so 52 more make 64 and still wait, while 60 more make 72 and fail whether or not
// the block ends.
TEST(SipStreamFramerTest, HoldsMessagesToTheLimit) {
  constexpr std::size_t kLimit = 64;
  const std::string head = "ACK x\r\nl: 10\r\n\r\n";  // 16 bytes
  struct Case {
    const char* what;
    std::string stream;
    Outcome expected;
  };
  const std::string exact = "ACK x\r\nl: 48\r\n\r\n" + std::string(48, 'b');
  const std::string over = "ACK x\r\nl: 49\r\n\r\n";
  const Case cases[] = {
      {"exactly the limit", exact, {{{kMessage, exact}}, kNeedMore}},
      // Known at once from the header: the body is not waited for.
      {"body beyond the limit", over, {{}, kTooLarge}},
      {"header block not ended within the limit",
       "ACK x\r\nVia: " + std::string(60, 'v'),
       {{}, kTooLarge}},
      {"header block ended beyond the limit",
       "ACK x\r\nVia: " + std::string(60, 'v') + "\r\n\r\n",
       {{}, kTooLarge}},
      {"header block up to the limit waits",
       "ACK x\r\nVia: " + std::string(52, 'v'),
       {{}, kNeedMore}},
      {"a large message after a small one",
       head + std::string(10, 'b') + over,
       {{{kMessage, head + std::string(10, 'b')}}, kTooLarge}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(Feed(test.stream, {}, kLimit), test.expected) << test.what;
  }
}

// The stream gives 7 frames: ping, INVITE, lone CRLF, OPTIONS, ping, lone CRLF, then BYE as
// missing length. Because framing stops there, the final INVITE is never framed. Every placement
// of two cuts must give the same Outcome, and so must a cut after every byte.
TEST(SipStreamFramerTest, AnySplitOfTheStreamGivesTheSameFrames) {
  const std::string stream =
      "\r\n\r\n"
      "INVITE sip:1@x SIP/2.0\r\nVia: SIP/2.0/TCP h\r\nl: 5\r\n\r\nhello"
      "\r\n"
      "OPTIONS sip:x SIP/2.0\nContent-Length: 3\n\nabc"
      "\r\n\r\n\r\n"
      "BYE sip:x SIP/2.0\r\nCall-ID: z\r\n\r\n"
      "INVITE sip:2@x SIP/2.0\r\nl: 0\r\n\r\n";
  const Outcome whole = Feed(stream);
  ASSERT_EQ(whole.frames.size(), 7u);
  EXPECT_EQ(whole.frames[6].kind, kMissing);
  EXPECT_EQ(whole.last, kStopped);
  for (std::size_t first = 0; first <= stream.size(); ++first) {
    for (std::size_t second = first; second <= stream.size(); ++second) {
      ASSERT_EQ(Feed(stream, {first, second}), whole) << "cut at " << first << " and " << second;
    }
  }
  std::vector<std::size_t> every_byte;
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    every_byte.push_back(cut);
  }
  EXPECT_EQ(Feed(stream, every_byte), whole);
}

// Goes through prepare and commit instead of append. Each message is 33 header bytes plus 300 body
// bytes, 200 times. Free space plus buffered bytes never exceeds the limit plus one read, so the
// buffer does not grow with the stream.
TEST(SipStreamFramerTest, ReadingALongStreamKeepsTheBufferSmall) {
  constexpr std::size_t kLimit = 1024;
  constexpr std::size_t kRead = 512;
  const std::string message = "MESSAGE sip:x SIP/2.0\r\nl: 300\r\n\r\n" + std::string(300, 'm');
  std::string stream;
  for (int i = 0; i < 200; ++i) {
    stream += message;
  }
  SipStreamFramer framer(kLimit);
  std::size_t offset = 0;
  std::size_t frames = 0;
  std::size_t piece = 1;
  while (offset < stream.size()) {
    const auto space = framer.prepare(kRead);
    ASSERT_GE(space.size(), kRead);
    ASSERT_LE(space.size() + framer.buffered(), kLimit + kRead);
    // Piece sizes run from 1 to 509, for example 8, 57, 400, 256, and so on, before clipping to
    // the free space and what is left of the stream.
    piece = piece * 7 % 509 + 1;  // pieces of changing size, as reads come
    const std::size_t count = std::min({piece, space.size(), stream.size() - offset});
    stream.copy(space.data(), count, offset);
    // commit makes the copied bytes part of the buffered data that next() can frame.
    framer.commit(count);
    offset += count;
    for (auto result = framer.next(); result.status == SipStreamStatus::kFrame;
         result = framer.next()) {
      ASSERT_EQ(result.bytes, message);
      ++frames;
    }
  }
  EXPECT_EQ(frames, 200u);
  // The stream ends on a message boundary, so once every frame is taken nothing is left buffered.
  EXPECT_EQ(framer.buffered(), 0u);
}

}  // namespace
}  // namespace cv::protocols

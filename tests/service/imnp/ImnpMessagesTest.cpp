/*
 * Checks the IMNP text protocol helpers. Two builders each turn a query or a call state into one
 * line sealed with a check value and a line feed. A buffer cuts socket reads into whole lines. A
 * table turns a disconnect reason into text. The builders return an optional line and refuse,
 * rather than shorten, anything longer than kImnpMaxMessage; the buffer hands out each finished
 * line through a callback and keeps the unfinished rest for the next read.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "service/imnp/ImnpCheckValue.h"
#include "service/imnp/ImnpMessages.h"
#include "service/imnp/ImnpReason.h"

namespace cv::imnp {
namespace {

using routing::ImnpCallState;

// Seals a line the way the builders do: the check value covers only the text before it, and the
// line feed comes last, so the cases below can list bare texts.
std::string Sealed(const std::string& text) { return text + ImnpCheckText(text) + "\n"; }

// Pins two complete lines octet for octet, check value included, so a change in field order,
// separators or the check computation shows up here first.
TEST(ImnpMessages, ExampleLinesByteForByte) {
  EXPECT_EQ(BuildImnpQuery("123", "456", 7), "123,456,Cvn,700006B1E\n");
  // Version 3 carries the extra text before the request number, two ignored digits put "xx" before
  // the called number, and a connected call appends "/" and the duration.
  EXPECT_EQ(BuildImnpCallState({.kind = ImnpCallState::Connected,
                                .called_number = "123",
                                .calling_number = "456",
                                .request_number = 7,
                                .duration = 60,
                                .extra = "IMSI",
                                .ignore_digits_length = 2,
                                .pelta_protocol_version = 3}),
            "conn:xx123,456,Cvn,IMSI,7/6000000865\n");
}

TEST(ImnpMessages, CallStateLines) {
  // Numbers and duration stay fixed, so only the prefix (conn, reje, reji), the x fill, the extra
  // field and the "/60" of a connected call differ between cases.
  const struct {
    ImnpCallState kind;
    int ignore_digits;
    int version;
    std::string_view extra;
    std::string text;
  } cases[] = {
      {ImnpCallState::Connected, 2, 3, "IMSI", "conn:xx123,456,Cvn,IMSI,7/60"},
      {ImnpCallState::Failed, 0, 3, "IMSI", "reje:123,456,Cvn,IMSI,7"},
      {ImnpCallState::RejectedByRouting, 0, 3, "", "reji:123,456,Cvn,,7"},
      // Other versions carry no extra text; a negative digit count adds nothing.
      {ImnpCallState::Connected, 1, 2, "IMSI", "conn:x123,456,Cvn,7/60"},
      {ImnpCallState::Failed, -3, 2, "IMSI", "reje:123,456,Cvn,7"},
  };
  for (const auto& c : cases) {
    const auto line = BuildImnpCallState({.kind = c.kind,
                                          .called_number = "123",
                                          .calling_number = "456",
                                          .request_number = 7,
                                          .duration = 60,
                                          .extra = c.extra,
                                          .ignore_digits_length = c.ignore_digits,
                                          .pelta_protocol_version = c.version});
    // The builder returns an optional; asserting stops this case before an empty result is
    // dereferenced.
    ASSERT_TRUE(line) << c.text;
    EXPECT_EQ(*line, Sealed(c.text));
  }
}

TEST(ImnpMessages, LinesBeyondARecordAreRefusedNotCut) {
  // The query "<n digits>,456,Cvn,7" and the call state "reje:<k x>1,2,Cvn,,3" end with nine
  // bytes of check value and line feed: 240 digits and 235 x fill 259 bytes exactly.
  const struct {
    std::size_t called_digits;
    std::size_t ignore_digits;
    bool fits;
  } cases[] = {
      {240, 235, true},
      {241, 236, false},
      {4096, 1u << 30, false},
  };
  // The last case asks for 1 << 30 fill characters, which still fits an int, and must be refused
  // like the one-over case rather than cut.
  for (const auto& c : cases) {
    const std::string called(c.called_digits, '4');
    const auto query = BuildImnpQuery(called, "456", 7);
    const auto state =
        BuildImnpCallState({.kind = ImnpCallState::Failed,
                            .called_number = "1",
                            .calling_number = "2",
                            .request_number = 3,
                            .ignore_digits_length = static_cast<int>(c.ignore_digits),
                            .pelta_protocol_version = 3});
    // Both builders share the boundary: 240 digits and 235 fill characters just fit, and one more
    // of each is refused.
    EXPECT_EQ(query.has_value(), c.fits) << c.called_digits;
    EXPECT_EQ(state.has_value(), c.fits) << c.ignore_digits;
    if (c.fits) {
      // A fitting line is exactly kImnpMaxMessage long, so the limit is inclusive.
      EXPECT_EQ(query->size(), kImnpMaxMessage);
      EXPECT_EQ(state->size(), kImnpMaxMessage);
    }
  }
}

// Each case lists the reads in arrival order, the lines the callback must receive and the text
// left after the last read; a line may span reads and one read may hold several lines.
TEST(ImnpLineBuffer, CutsReadsIntoLines) {
  const struct {
    std::vector<std::string_view> reads;
    std::vector<std::string> lines;
    std::string remainder;
  } cases[] = {
      {{"A4917,x,", "77\n"}, {"A4917,x,77\n"}, ""},
      {{"A1,1\nB2,2\n"}, {"A1,1\n", "B2,2\n"}, ""},
      // Lines without text are not handed out; a line keeps its CR.
      {{"A1,1\r\n\n \r\nB2"}, {"A1,1\r\n"}, "B2"},
      // The remainder loses its trailing blanks before the rest of its line arrives.
      {{"B2 \r", "\n"}, {"B2\n"}, ""},
      {{"C3", "", "4\nD "}, {"C34\n"}, "D"},
  };
  for (const auto& c : cases) {
    ImnpLineBuffer buffer;
    std::vector<std::string> lines;
    // With "B2 \r" and then "\n", trimming the remainder also removes the CR, so the line comes
    // out as "B2\n", while a CR arriving in the same read as its LF stays in the line.
    for (const auto read : c.reads) {
      // append returns true while the kept remainder stays within its limit, which every case here
      // does.
      EXPECT_TRUE(buffer.append(read, [&](std::string_view line) { lines.emplace_back(line); }));
    }
    EXPECT_EQ(lines, c.lines) << c.lines.size();
    EXPECT_EQ(buffer.remainder(), c.remainder);
  }
}

TEST(ImnpLineBuffer, DropsARemainderThatOutgrowsItsLimit) {
  // Tries the limit itself and one octet past it, sent in pieces of at most 1000 octets.
  for (const std::size_t size :
       {ImnpLineBuffer::kMaxRemainder, ImnpLineBuffer::kMaxRemainder + 1}) {
    const bool fits = size <= ImnpLineBuffer::kMaxRemainder;
    ImnpLineBuffer buffer;
    std::vector<std::string> lines;
    const auto sink = [&](std::string_view line) { lines.emplace_back(line); };
    // Arrives in pieces, as a peer that never ends its line sends it.
    bool kept = true;
    for (std::size_t sent = 0; sent < size; sent += 1000) {
      // The append call stands first so that every piece still reaches the buffer after a refusal;
      // with kept on the left, && would skip it.
      kept =
          buffer.append(std::string(std::min<std::size_t>(1000, size - sent), 'a'), sink) && kept;
    }
    EXPECT_EQ(kept, fits) << size;
    // Past the limit the remainder is dropped entirely, not kept up to the limit.
    EXPECT_EQ(buffer.remainder().size(), fits ? size : 0) << size;
    // After a drop the buffer skips the rest of that overlong line, so "tail\n" is not handed out
    // and only "A1,1\n" arrives; within the limit the kept text and "tail" join into one line.
    buffer.append("tail\nA1,1\n", sink);
    const std::vector<std::string> expected =
        fits ? std::vector<std::string>{std::string(size, 'a') + "tail\n", "A1,1\n"}
             : std::vector<std::string>{"A1,1\n"};
    EXPECT_EQ(lines, expected) << size;
  }
}

// Reasons 0 to 4 and 98 have fixed texts, values such as 10061 and 0x2700 come back as hex, and 5
// and 0x2800 have no text.
TEST(ImnpReason, Texts) {
  const struct {
    std::uint32_t reason;
    std::string_view text;
  } cases[] = {
      {0, "Normal disconnect, no special reason"},
      {1, "Socket init failed"},
      {2, "No port configured"},
      {3, "No IP-Addr. configured"},
      {4, "Not able to create socket"},
      {98, "Active close from server, e.g iMNP has been closed."},
      {10061, "0x274d"},
      {0x2700, "0x2700"},
      {5, "Unknown reason"},
      {0x2800, "Unknown reason"},
      // Socket errors never read as one of the fixed reasons (EADDRINUSE is 98).
      {ImnpSocketErrorReason(std::error_code(EADDRINUSE, std::system_category())), "0x2772"},
      {ImnpSocketErrorReason(std::error_code(ECONNREFUSED, std::system_category())), "0x277f"},
  };
  // In these cases the socket error reappears raised by 10000: EADDRINUSE 98 becomes 10098,
  // written 0x2772, and ECONNREFUSED gives 0x277f, so neither can be mistaken for the fixed reason
  // 98.
  for (const auto& c : cases) {
    EXPECT_EQ(ImnpReasonText(c.reason), c.text) << c.reason;
  }
}

}  // namespace
}  // namespace cv::imnp

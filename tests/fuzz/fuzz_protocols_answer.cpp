// The RADIUS answer builders with arbitrary fields: every answer must pass the client's own
// checks, and arbitrary octets must not trip the client-side checks either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FuzzInput.h"
#include "service/protocols/RadiusAnswer.h"
#include "service/protocols/RadiusPassword.h"

namespace {

using namespace cv::protocols;

// Aborts unless an answer built here passes the client's own checks. The length must lie between
// the header length and the maximum packet length, and octet 1 must echo the identifier. The
// Response Authenticator must verify, and the Message-Authenticator check must return kValid. The
// length test comes first, so answer[1] is only read once a full header exists.
void CheckAnswer(RadiusBytes answer, const RadiusAnswerHeader& header) {
  if (answer.size() < kRadiusHeaderLength || answer.size() > kRadiusMaxPacketLength ||
      answer[1] != header.identifier ||
      !VerifyResponseAuthenticator(answer, header.request_authenticator, header.secret) ||
      CheckAnswerMessageAuthenticator(answer, header.request_authenticator, header.secret) !=
          MessageAuthenticatorCheck::kValid) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cv::fuzz::FuzzInput input(data, size);
  const std::uint8_t flags = input.octet();
  const std::uint8_t identifier = input.octet();
  const auto authenticator = input.authenticator();  // the header holds a view of it
  const RadiusAnswerHeader header{
      .identifier = identifier, .request_authenticator = authenticator, .secret = input.text()};
  // Designated initializers run in the order written, so each text() and uint32() call takes the
  // next input bytes; reordering fields changes which bytes feed which field.
  RadiusAcceptFields fields{.target_address = input.text(),
                            .number = input.text(),
                            .gateway_id = input.text(),
                            .label = input.text(),
                            .carrier_text = input.text(),
                            .session_id = input.uint32(),
                            .add_gateway_id = (flags & 1) != 0,
                            .emulator_support = (flags & 2) != 0,
                            .ostra_vendor_id = input.uint32()};
  // One buffer serves every builder, and each result is checked before the next builder writes
  // into the same buffer.
  RadiusAnswerBuffer buffer;
  CheckAnswer(BuildAccessAccept(buffer, header, fields), header);
  CheckAnswer(BuildAccessReject(buffer, header, fields.label, fields.ostra_vendor_id), header);

  // A request built from the same fields reads back, and its password checks out.
  const AccessRequestFields request_fields{.identifier = header.identifier,
                                           .request_authenticator = header.request_authenticator,
                                           .secret = header.secret,
                                           .user_name = fields.label,
                                           .password = fields.number,
                                           .called_station_id = fields.target_address,
                                           .calling_station_id = fields.gateway_id,
                                           .message_authenticator = (flags & 4) != 0};
  // The request reuses the answer fields: label as user name, number as password, target address
  // as called station, gateway id as calling station.
  const RadiusBytes request = BuildAccessRequest(buffer, request_fields);
  const auto read = ReadAccessRequest(request, 5);
  if (!read.has_value()) {
    std::abort();
  }
  // The password round trip is only demanded for a non-empty number of at most 128 octets; a
  // missing User-Password is compared as empty octets.
  if (!fields.number.empty() && fields.number.size() <= 128 &&
      !VerifyRadiusPassword(fields.number, read->user_password.value_or(RadiusBytes()),
                            header.request_authenticator, header.secret)) {
    std::abort();
  }

  // The rest as an answer some server sent.
  (void)VerifyResponseAuthenticator(input.rest(), header.request_authenticator, header.secret);
  (void)CheckAnswerMessageAuthenticator(input.rest(), header.request_authenticator, header.secret);
  return 0;
}

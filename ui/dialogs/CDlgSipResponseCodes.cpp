/*
 * Exposes to the page the SIP status code used for each reject reason. The read handler lists each
 * entry's name, current code and default code. The change handler validates the typed codes and
 * stores them through setCode with the settings store. Both handlers answer with an error when the
 * program has no code table.
 */
#include "ui/dialogs/CDlgSipResponseCodes.h"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/Sql.h"
#include "service/protocols/OsipParser.h"
#include "service/protocols/SipResponseCodes.h"
#include "ui/dialogs/DialogForm.h"

namespace cv::ui {

using nlohmann::json;

namespace {

constexpr const char* kNoTable = "This program has no SIP front end.";

// The dialog's fields ("Routing redirect:" to "Unknown error:"), in the order it checks them,
// by entry name. The other entries keep their codes.
constexpr const char* kFieldOrder[] = {"Redirect",
                                       "OK",
                                       "Unauthorized",
                                       "WrongUserPassword",
                                       "UnknownCarrier",
                                       "NoFreeChannel",
                                       "NotImplemented",
                                       "UnknownImnpCode",
                                       "LostImnpConnection",
                                       "DatabaseError",
                                       "UnknownCustomerPrefix",
                                       "UnknownRequest",
                                       "RejectSourceIp",
                                       "LoopDetected",
                                       "Unknown"};

}  // namespace

void CDlgSipResponseCodes::attach(DialogHost& host) {
  DialogServices& s = services_;
  host.read("sip-response-codes", [&s](const json&) -> json {
    if (s.sip_response_codes == nullptr) {
      return {{"error", kNoTable}};
    }
    json entries = json::array();
    for (const protocols::SipResponseCode& entry : s.sip_response_codes->entries()) {
      entries.push_back({{"name", std::string(entry.name)},
                         {"code", entry.code},
                         {"default", entry.default_code}});
    }
    return {{"entries", std::move(entries)}};
  });

  host.change("sip-response-codes", [&s](const json& form) -> json {
    if (s.sip_response_codes == nullptr) {
      return {{"error", kNoTable}};
    }
    const std::vector<protocols::SipResponseCode> entries = s.sip_response_codes->entries();
    std::vector<std::pair<int, std::int32_t>> codes;
    // Every field is checked before any code is stored, so one bad field leaves all codes
    // unchanged; fields are visited in kFieldOrder order, so the first bad one in that order is
    // the one refused and focused.
    for (const char* name : kFieldOrder) {
      for (const protocols::SipResponseCode& entry : entries) {
        if (entry.name != name) {
          continue;
        }
        const std::string typed = FormText(form, name);
        // A code must be a whole number from 0 to 999 and have a known reason phrase; "abc" and
        // "1000" fail the parse, and an in-range number with an empty phrase is refused the same
        // way.
        const auto code = ParseWhole(typed, 0, 999);
        if (!code || protocols::sipReasonPhrase(static_cast<int>(*code)).empty()) {
          return Refused(db::Format("Unknown SIP response code %s", typed.c_str()), name);
        }
        // The pair keeps the entry's reason, which is the key setCode uses, not the entry's name.
        codes.emplace_back(entry.reason, static_cast<std::int32_t>(*code));
      }
    }
    for (const auto& [reason, code] : codes) {
      s.sip_response_codes->setCode(reason, code, s.store);
    }
    return json::object();
  });
}

}  // namespace cv::ui

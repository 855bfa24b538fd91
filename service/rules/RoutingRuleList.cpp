/*
 * Compiles each rule's three patterns once with RE2 and matches a call's calling number, called
 * number and originating host against them. The constructor stores each rule with its compiled
 * patterns and marks the rule unusable when any pattern fails to compile. Match searches the three
 * texts in turn and collects the capture groups as views into the subjects. PatternError compiles
 * a single pattern with the same options to report why it fails.
 */
#include "service/rules/RoutingRuleList.h"

#include <re2/re2.h>

namespace cv::rules {

struct RoutingRuleList::Entry {
  CRoutingRule rule;
  std::unique_ptr<re2::RE2> oad;  // null: empty pattern
  std::unique_ptr<re2::RE2> dad;
  std::unique_ptr<re2::RE2> ohost;
  // This is false once any of the three patterns failed to compile, and Match then never matches
  // the rule.
  bool usable = true;
};

namespace {

re2::RE2::Options PatternOptions() {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  // RE2 stays silent about bad patterns; Compile writes the error to the service log in its own
  // format.
  options.set_log_errors(false);
  return options;
}

// Null for an empty pattern; sets `usable` false (and logs) when the pattern is refused.
std::unique_ptr<re2::RE2> Compile(const std::string& pattern, bool& usable,
                                  const app::Logger& log) {
  if (pattern.empty()) {
    return nullptr;
  }
  auto regex = std::make_unique<re2::RE2>(pattern, PatternOptions());
  if (!regex->ok()) {
    usable = false;
    log.logf("[ERR] %s Error: Regex processing failure. %d: %s\n",
             "CRadiusSrvThread::HandleExtRoutingRules", static_cast<int>(regex->error_code()),
             app::LogSafe(regex->error()).c_str());
  }
  // A refused regex is still returned rather than null, so null keeps meaning "empty pattern"
  // while `usable` keeps the rule out.
  return regex;
}

// Searches `regex` in `text`; an empty pattern matches without groups.
bool Search(const re2::RE2* regex, std::string_view text, CaptureGroups& groups) {
  if (regex == nullptr) {
    return true;
  }
  // The length check applies only to a non-empty pattern; an empty pattern matches text of any
  // length.
  if (text.size() > kMaxSubjectLength) {
    return false;
  }
  // Slot 0 receives the whole match and slot k group k. A group that took no part has a null data
  // pointer and becomes an empty view.
  const int count = regex->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(count));
  // UNANCHORED: the pattern may match anywhere in the text unless it carries its own ^ or $.
  if (!regex->Match(text, 0, text.size(), re2::RE2::UNANCHORED, pieces.data(), count)) {
    return false;
  }
  groups.reserve(pieces.size());
  for (const re2::StringPiece& piece : pieces) {
    groups.emplace_back(piece.data() == nullptr ? std::string_view{}
                                                : std::string_view(piece.data(), piece.size()));
  }
  return true;
}

}  // namespace

RoutingRuleList::RoutingRuleList(std::vector<CRoutingRule> rules, const app::Logger& log) {
  entries_.reserve(rules.size());
  for (CRoutingRule& rule : rules) {
    Entry entry{.rule = std::move(rule)};
    entry.oad = Compile(entry.rule.oad, entry.usable, log);
    entry.dad = Compile(entry.rule.dad, entry.usable, log);
    entry.ohost = Compile(entry.rule.ohost, entry.usable, log);
    entries_.push_back(std::move(entry));
  }
}

RoutingRuleList::~RoutingRuleList() = default;

std::optional<SPatternError> PatternError(const std::string& pattern) {
  if (pattern.empty()) {
    return std::nullopt;
  }
  const re2::RE2 regex(pattern, PatternOptions());
  if (regex.ok()) {
    return std::nullopt;
  }
  return SPatternError{static_cast<int>(regex.error_code()), regex.error()};
}

std::size_t RoutingRuleList::size() const { return entries_.size(); }

bool RoutingRuleList::empty() const { return entries_.empty(); }

const CRoutingRule& RoutingRuleList::rule(std::size_t index) const {
  return entries_.at(index).rule;
}

bool RoutingRuleList::usable(std::size_t index) const { return entries_.at(index).usable; }

std::optional<SRuleMatch> RoutingRuleList::Match(std::size_t index,
                                                 const SRuleSubjects& subjects) const {
  const Entry& entry = entries_.at(index);
  if (!entry.usable) {
    return std::nullopt;
  }
  SRuleMatch match;
  // A failed search skips the remaining patterns, and the partly filled match is discarded.
  if (!Search(entry.oad.get(), subjects.oad, match.oad) ||
      !Search(entry.dad.get(), subjects.dad, match.dad) ||
      !Search(entry.ohost.get(), subjects.ohost, match.ohost)) {
    return std::nullopt;
  }
  return match;
}

}  // namespace cv::rules

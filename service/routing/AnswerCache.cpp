/*
 * Keeps one answer per request id in a hash map with string_view lookups. Each entry's time is set
 * on store and refreshed on every hit. lookup() checks it against the duplicate window, and
 * purge() checks it against kPurgeAge.
 */
#include "service/routing/AnswerCache.h"

namespace cv::routing {

const AnswerCacheEntry* AnswerCache::lookup(std::string_view request_id,
                                            std::string_view calling_number,
                                            std::string_view called_number, std::int64_t now,
                                            std::int64_t duplicate_window) {
  // An empty cache skips hashing the request id.
  if (entries_.empty()) {
    return nullptr;
  }
  const auto found = entries_.find(request_id);
  if (found == entries_.end()) {
    return nullptr;
  }
  AnswerCacheEntry& entry = found->second;
  // A match needs the same numbers and a time within the window: stored at 100 with a window of 5,
  // a lookup at 104 hits and one at 105 misses; a miss leaves the entry in place.
  if (entry.calling_number != calling_number || entry.called_number != called_number ||
      now - entry.time >= duplicate_window) {
    return nullptr;
  }
  // A hit extends the entry's life, both for later lookups and for purge().
  entry.time = now;
  return &entry;
}

void AnswerCache::store(AnswerCacheEntry entry, std::int64_t now) {
  entry.time = now;
  const auto found = entries_.find(std::string_view(entry.request_id));
  if (found != entries_.end()) {
    found->second = std::move(entry);
    return;
  }
  // The key is copied before entry is moved into the map, since the move empties entry.request_id.
  std::string key = entry.request_id;
  entries_.emplace(std::move(key), std::move(entry));
}

void AnswerCache::purge(std::int64_t now) {
  // With now at 50, entries whose time is 39 or less are removed; an entry at 40 stays.
  std::erase_if(entries_, [now](const auto& item) { return item.second.time < now - kPurgeAge; });
}

}  // namespace cv::routing

#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::app {

// One line of the trace window; ids grow by one per appended line and never repeat, so a
// viewer can tell lines apart across clears.
struct TraceEntry {
  std::uint64_t id = 0;
  std::string text;
};

enum class TraceChange { Appended, Cleared, StateChanged };

// What a subscriber hears after each change. entry is set for Appended and valid only
// during the call.
struct TraceUpdate {
  TraceChange change = TraceChange::StateChanged;
  const TraceEntry* entry = nullptr;
  std::uint64_t first_id = 0;              // oldest line still held (0 when empty)
  std::optional<std::uint64_t> selection;  // selected line after the change
  bool stopped = false;
  std::string_view filter;
};

struct TraceSnapshot {
  std::vector<TraceEntry> lines;
  std::optional<std::uint64_t> selection;
  bool stopped = false;
  std::string filter;
};

// The trace window's state, kept on the server: a live, filterable view of the last 500 log
// lines. The log thread feeds it (onTraceLine, onTraceClear); viewers of the web
// administration send the commands (start, stop, clear, setFilter, select) from their own
// threads. Every operation is thread-safe.
//
// Subscribers are called on the thread that made the change -- the log thread for new lines
// and clears, a viewer's thread for commands -- while the model's lock is held, so they see
// changes in the model's order. A subscriber must be quick (copy what it needs, post it to
// its own thread) and must not call back into this object.
class CDlgTrace {
 public:
  static constexpr std::size_t kMaxLines = 500;
  static constexpr std::string_view kStopLine =
      "**********************T R A C E * S T O P P E D**********************";

  using Listener = std::function<void(const TraceUpdate&)>;

  // TraceLine from the log thread: a line, or the request to clear (ResetTrace).
  void onTraceLine(std::string line);
  void onTraceClear();

  // Context menu "Action".
  void start();
  void stop();
  void clear();
  // "Filter...": a case-sensitive substring that a line must contain to be shown; empty
  // switches filtering off. Lines filtered out are not shown again.
  void setFilter(std::string filter);
  // The viewer's selection; a selection above the last line means the viewer is reading
  // older lines and the view stops following the tail. An id no longer held clears it.
  void select(std::optional<std::uint64_t> id);

  bool stopped() const;
  std::string filter() const;
  TraceSnapshot snapshot() const;

  // Registers a listener; initial (if given) receives the state at registration, so no
  // change falls between the snapshot and the first update. Returns the id for unsubscribe.
  int subscribe(Listener listener, TraceSnapshot* initial = nullptr);
  void unsubscribe(int id);

 private:
  // Appends with the cap and the tail-following rule; caller holds mutex_.
  void appendLocked(std::string text);
  void notifyLocked(TraceChange change, const TraceEntry* entry) const;
  TraceSnapshot snapshotLocked() const;

  mutable std::mutex mutex_;
  std::deque<TraceEntry> lines_;
  std::optional<std::uint64_t> selection_;
  std::uint64_t next_id_ = 1;
  bool stopped_ = false;
  std::string filter_;
  std::map<int, Listener> listeners_;
  int next_listener_id_ = 1;
};

}  // namespace cv::app

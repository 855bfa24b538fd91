/*
 * Keeps the trace window's lines, selection, stop state and filter under one mutex and reports
 * each change to the subscribed listeners. Log-thread calls and viewer commands both end in the
 * *Locked helpers, which run while the lock is held. appendLocked enforces the 500-line cap and
 * the tail-following selection. notifyLocked builds one TraceUpdate and calls the listeners in
 * ascending id order, and snapshotLocked copies the state for subscribe and snapshot.
 */
#include "app/CDlgTrace.h"

namespace cv::app {

// While stopped, new lines are dropped for good. The filter is applied only here, on arrival, so a
// line it rejects is never stored.
void CDlgTrace::onTraceLine(std::string line) {
  std::lock_guard lock(mutex_);
  if (stopped_) {
    return;
  }
  if (!filter_.empty() && line.find(filter_) == std::string::npos) {
    return;
  }
  appendLocked(std::move(line));
}

void CDlgTrace::onTraceClear() { clear(); }

void CDlgTrace::start() {
  std::lock_guard lock(mutex_);
  stopped_ = false;
  notifyLocked(TraceChange::StateChanged, nullptr);
}

void CDlgTrace::stop() {
  std::lock_guard lock(mutex_);
  // The stop line goes straight to appendLocked, past the stopped check and the filter, so it is
  // stored whatever the filter is; each call to stop appends another one.
  stopped_ = true;
  // The stop line follows the same tail rule as log lines, so a viewer that was following
  // the tail still follows it after "Start".
  appendLocked(std::string(kStopLine));
  notifyLocked(TraceChange::StateChanged, nullptr);
}

void CDlgTrace::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
  selection_.reset();
  notifyLocked(TraceChange::Cleared, nullptr);
}

void CDlgTrace::setFilter(std::string filter) {
  std::lock_guard lock(mutex_);
  filter_ = std::move(filter);
  notifyLocked(TraceChange::StateChanged, nullptr);
}

void CDlgTrace::select(std::optional<std::uint64_t> id) {
  std::lock_guard lock(mutex_);
  const bool held = id && !lines_.empty() && *id >= lines_.front().id && *id <= lines_.back().id;
  selection_ = held ? id : std::nullopt;
  notifyLocked(TraceChange::StateChanged, nullptr);
}

bool CDlgTrace::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::string CDlgTrace::filter() const {
  std::lock_guard lock(mutex_);
  return filter_;
}

TraceSnapshot CDlgTrace::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshotLocked();
}

int CDlgTrace::subscribe(Listener listener, TraceSnapshot* initial) {
  std::lock_guard lock(mutex_);
  if (initial != nullptr) {
    *initial = snapshotLocked();
  }
  const int id = next_listener_id_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void CDlgTrace::unsubscribe(int id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

void CDlgTrace::appendLocked(std::string text) {
  while (lines_.size() >= kMaxLines) {
    // Dropping the selected line leaves no selection, so the view follows the tail again.
    if (selection_ && *selection_ == lines_.front().id) {
      selection_.reset();
    }
    lines_.pop_front();
  }
  const bool follow = !selection_ || lines_.empty() || *selection_ >= lines_.back().id;
  lines_.push_back(TraceEntry{next_id_++, std::move(text)});
  if (follow) {
    selection_ = lines_.back().id;
  }
  notifyLocked(TraceChange::Appended, &lines_.back());
}

void CDlgTrace::notifyLocked(TraceChange change, const TraceEntry* entry) const {
  if (listeners_.empty()) {
    return;
  }
  TraceUpdate update;
  update.change = change;
  update.entry = entry;
  update.first_id = lines_.empty() ? 0 : lines_.front().id;
  update.selection = selection_;
  update.stopped = stopped_;
  update.filter = filter_;
  for (const auto& [id, listener] : listeners_) {
    listener(update);
  }
}

TraceSnapshot CDlgTrace::snapshotLocked() const {
  TraceSnapshot snapshot;
  snapshot.lines.assign(lines_.begin(), lines_.end());
  snapshot.selection = selection_;
  snapshot.stopped = stopped_;
  snapshot.filter = filter_;
  return snapshot;
}

}  // namespace cv::app

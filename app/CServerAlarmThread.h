#pragma once

// The alarm thread: keeps the latest mail settings, formats each alarm into a mail job and
// hands the job to a short-lived worker thread of its own. Workers send one after another,
// in the order of their alarms, under the process-wide mail lock; a failed mail is not
// tried again but logged once with the step and the server's reply. Posting to the
// thread never waits for a mail server.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "app/AlarmMail.h"
#include "app/CSMTP.h"
#include "app/Log.h"
#include "platform/WorkerThread.h"

namespace cv::app {

// The process-wide mail lock: one SMTP dialogue at a time, in the order in which tickets
// were taken (the order of the alarms). Taken with no other lock held.
class MailLock {
 public:
  std::uint64_t takeTicket();
  void lock(std::uint64_t ticket);
  void unlock();
  // A ticket whose mail will not come (its worker could not start): it is skipped.
  void abandon(std::uint64_t ticket);
  // Waits until every ticket taken so far has been served; false after the limit.
  bool waitIdle(std::chrono::milliseconds limit);
  std::uint64_t ticketsTaken();

 private:
  void SkipAbandoned();  // mutex_ held

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_ticket_ = 0;      // guarded by mutex_
  std::uint64_t serving_ = 0;          // guarded by mutex_
  std::set<std::uint64_t> abandoned_;  // guarded by mutex_
};

class CServerAlarmThread {
 public:
  // Told how a mail went (on the worker thread); for the test mail of the dialog.
  using MailDone = std::function<void(const SMailOutcome&)>;

  explicit CServerAlarmThread(Logger logger = Logger(), CSMTP smtp = CSMTP());
  ~CServerAlarmThread();
  CServerAlarmThread(const CServerAlarmThread&) = delete;
  CServerAlarmThread& operator=(const CServerAlarmThread&) = delete;

  void start();

  // Mail settings (4233): replace the thread's copy.
  void postSettings(SMailSettings settings);
  // Alarm (4235): format and send when "SendMail" is on in the thread's copy.
  void postAlarm(std::unique_ptr<SAlarmRecord> alarm);
  // One mail with the given settings whatever "SendMail" says (the dialog's test mail).
  void postTestAlarm(SAlarmRecord alarm, SMailSettings settings, MailDone done);
  // Stop (4234): ends the thread within the limit; mails under way go on.
  bool stop(std::chrono::milliseconds limit);

  // Waits until every mail of the alarms handled so far has been sent or has failed.
  bool waitForMails(std::chrono::milliseconds limit);
  // Mails handed to workers so far.
  std::uint64_t mailsQueued() const { return mail_lock_->ticketsTaken(); }

 private:
  void Mail(const SAlarmRecord& alarm, const SMailSettings& settings, MailDone done);

  Logger logger_;
  CSMTP smtp_;
  std::shared_ptr<MailLock> mail_lock_;  // shared with the workers, which may outlive us
  SMailSettings settings_;               // the thread's copy
  WorkerThread thread_;
};

}  // namespace cv::app

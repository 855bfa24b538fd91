/*
 * Turns each alarm into a mail sent on its own detached worker thread, one mail at a time in the
 * order of the alarms. The alarm thread's tasks call Mail, which formats the job, takes a ticket
 * from the shared MailLock and starts a worker. Each worker waits until its ticket is being
 * served, sends through CSMTP, reports to the callback and then unlocks. Unlocking moves the
 * serving number past the finished ticket and past any abandoned ones. waitForMails waits until
 * the serving number catches up with the tickets taken.
 */
#include "app/CServerAlarmThread.h"

#include <exception>
#include <thread>

namespace cv::app {

// ---- MailLock -----------------------------------------------------------------------------

std::uint64_t MailLock::takeTicket() {
  std::lock_guard lock(mutex_);
  return next_ticket_++;
}

void MailLock::lock(std::uint64_t ticket) {
  std::unique_lock lock(mutex_);
  // Blocks until every earlier ticket has been unlocked or abandoned. For example, with tickets 0,
  // 1 and 2 taken, the worker holding 2 waits while serving_ is 0 or 1.
  changed_.wait(lock, [&] { return serving_ == ticket; });
}

void MailLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
    // Skipping here keeps abandoned tickets from stalling the queue: if ticket 1 was abandoned
    // while 0 was in service, finishing 0 moves serving_ straight to 2.
    SkipAbandoned();
  }
  // notify_all is used because each waiter checks for its own ticket, and waitIdle waits on the
  // same condition.
  changed_.notify_all();
}

void MailLock::abandon(std::uint64_t ticket) {
  {
    std::lock_guard lock(mutex_);
    abandoned_.insert(ticket);
    // An abandoned ticket equal to serving_ is passed at once; a later one stays in the set until
    // serving_ reaches it.
    SkipAbandoned();
  }
  changed_.notify_all();
}

void MailLock::SkipAbandoned() {
  for (auto it = abandoned_.find(serving_); it != abandoned_.end();
       it = abandoned_.find(serving_)) {
    abandoned_.erase(it);
    ++serving_;
  }
}

bool MailLock::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The two are equal only when no ticket is waiting or in service; tickets taken during the wait
  // extend it.
  return changed_.wait_for(lock, limit, [&] { return serving_ == next_ticket_; });
}

std::uint64_t MailLock::ticketsTaken() {
  std::lock_guard lock(mutex_);
  return next_ticket_;
}

// ---- CServerAlarmThread -------------------------------------------------------------------

CServerAlarmThread::CServerAlarmThread(Logger logger, CSMTP smtp)
    : logger_(logger),
      smtp_(smtp),
      mail_lock_(std::make_shared<MailLock>()),
      thread_("AlarmThread") {}

CServerAlarmThread::~CServerAlarmThread() { stop(std::chrono::seconds(10)); }

void CServerAlarmThread::start() { thread_.start(); }

void CServerAlarmThread::postSettings(SMailSettings settings) {
  thread_.post(
      [this, settings = std::move(settings)]() mutable { settings_ = std::move(settings); });
}

void CServerAlarmThread::postAlarm(std::unique_ptr<SAlarmRecord> alarm) {
  thread_.post([this, alarm = std::move(alarm)] {
    // SendMail is read from the thread's copy at the moment the task runs.
    if (settings_.SendMail != 0) {
      Mail(*alarm, settings_, {});
    }
  });
}

void CServerAlarmThread::postTestAlarm(SAlarmRecord alarm, SMailSettings settings, MailDone done) {
  thread_.post([this, alarm, settings = std::move(settings), done = std::move(done)]() mutable {
    Mail(alarm, settings, std::move(done));
  });
}

bool CServerAlarmThread::stop(std::chrono::milliseconds limit) { return thread_.stop({}, limit); }

bool CServerAlarmThread::waitForMails(std::chrono::milliseconds limit) {
  return mail_lock_->waitIdle(limit);
}

namespace {

// One mail's worker: waits for its turn under the mail lock, sends, logs a failure.
struct MailWork {
  std::shared_ptr<MailLock> lock;
  std::uint64_t ticket = 0;
  SMailJob job;
  CSMTP smtp;
  Logger logger;
  CServerAlarmThread::MailDone done;

  void operator()() {
    lock->lock(ticket);
    try {
      SMailOutcome outcome;
      // A list without recipients fails as a RCPT TO step without contacting a server and is not
      // logged.
      if (SplitRecipients(job.recipients).empty()) {
        outcome = {.sent = false, .step = "RCPT TO", .reply = "no recipient"};
      } else {
        outcome = smtp.Send(job);
        if (!outcome.sent) {
          logger.logf("[ERR] alarm mail to %s failed at %s: %s", job.recipients.c_str(),
                      outcome.step.c_str(), outcome.reply.c_str());
        }
      }
      if (done) {
        done(outcome);
      }
    } catch (const std::exception& error) {
      // Catches exceptions from Send or from done; the unlock below still runs, so later tickets
      // proceed.
      logger.logf("[ERR] CServerAlarmThread::Mail Error: %s\n", error.what());
    }
    lock->unlock();
  }
};

}  // namespace

void CServerAlarmThread::Mail(const SAlarmRecord& alarm, const SMailSettings& settings,
                              MailDone done) {
  try {
    // The ticket stays 0 until FormatAlarm has succeeded, so a throw there leaves no ticket that
    // would need abandoning.
    MailWork work{.lock = mail_lock_,
                  .ticket = 0,
                  .job = FormatAlarm(alarm, settings),
                  .smtp = smtp_,
                  .logger = logger_,
                  .done = std::move(done)};
    // The ticket last: from here on the mail either gets its worker or is skipped.
    work.ticket = mail_lock_->takeTicket();
    const std::uint64_t ticket = work.ticket;
    try {
      std::thread(std::move(work)).detach();
    } catch (const std::exception&) {
      // Without this, no worker would ever unlock the ticket, and every later mail would wait
      // forever.
      mail_lock_->abandon(ticket);
      throw;
    }
  } catch (const std::exception& error) {
    logger_.logf("[ERR] CServerAlarmThread::Mail Error: %s\n", error.what());
  }
}

}  // namespace cv::app

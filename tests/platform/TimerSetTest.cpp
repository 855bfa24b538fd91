/*
 * Tests TimerSet, which keeps timers by id and runs the due jobs when runDue is called. The
 * fixture shares a ManualClock with the set, so tests move time by hand and call runDue
 * themselves; record gives a job that appends its id to ran_ in firing order. The cases cover
 * first delay versus period, the three repeat kinds, jobs that cancel or re-arm timers from inside
 * runDue, and a throwing job. A last test drives a real-clock set on a WorkerThread.
 */
#include "platform/TimerSet.h"

#include "platform/WorkerThread.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace cv {
namespace {

using namespace std::chrono_literals;

class TimerSetTest : public ::testing::Test {
 protected:
  asio::io_context io_;
  ManualClock clock_;
  // Declared after io_ and clock_, so both are already constructed when the set is built from
  // them.
  TimerSet timers_{io_, clock_};
  std::vector<TimerSet::TimerId> ran_;

  TimerSet::Job record(TimerSet::TimerId id) {
    return [this, id] { ran_.push_back(id); };
  }
};

TEST_F(TimerSetTest, RunsWhenTheClockSaysItIsDue) {
  timers_.arm(1824, 15s, 15s, record(1824));
  timers_.arm(1834, 1s, 1h, record(1834), TimerSet::Repeat::FixedRate);

  clock_.advance(999ms);
  // At 999 ms neither timer is due: 1834 first runs at 1 s and 1824 at 15 s.
  EXPECT_EQ(timers_.runDue(), 0u);
  clock_.advance(1ms);
  EXPECT_EQ(timers_.runDue(), 1u);  // first run of 1834 after 1 s, then hourly
  EXPECT_EQ(timers_.dueTime(1834), clock_.steadyNow() + 1h);

  // Now at 15 s in total, 1824 is due for its first run, while 1834 waits until 1 h + 1 s.
  clock_.advance(14s);
  EXPECT_EQ(timers_.runDue(), 1u);
  EXPECT_EQ(timers_.runDue(), 0u);  // re-armed, not due again yet
  clock_.advance(15s);
  EXPECT_EQ(timers_.runDue(), 1u);
  EXPECT_EQ(ran_, (std::vector<TimerSet::TimerId>{1834, 1824, 1824}));
}

TEST_F(TimerSetTest, RepeatKindsMeasureThePeriodFromDifferentPoints) {
  struct Case {
    TimerSet::Repeat repeat;
    std::chrono::seconds next_due_after_job_end;
  };
  // The job takes 4 s of a 10 s period.
  for (const Case& c : {Case{TimerSet::Repeat::AfterJob, 10s},
                        Case{TimerSet::Repeat::FixedRate, 6s}, Case{TimerSet::Repeat::Once, 0s}}) {
    // The job spends 4 s of the 10 s period. AfterJob counts the period from the job's end (10 s)
    // and FixedRate from its due time (10 s - 4 s = 6 s after the end). Once leaves the timer
    // disarmed.
    timers_.arm(
        7, 10s, 10s, [this] { clock_.advance(4s); }, c.repeat);
    clock_.advance(10s);
    ASSERT_EQ(timers_.runDue(), 1u);
    if (c.repeat == TimerSet::Repeat::Once) {
      EXPECT_FALSE(timers_.isArmed(7));
    } else {
      EXPECT_EQ(timers_.dueTime(7), clock_.steadyNow() + c.next_due_after_job_end);
    }
  }
}

TEST_F(TimerSetTest, JobsMayCancelAndReArmTimers) {
  timers_.arm(1, 1s, 1s, [this] {
    ran_.push_back(1);
    timers_.cancel(2);                    // 2 is due too but must not run
    timers_.armOnce(1, 5s, record(100));  // replaces the running timer
  });
  timers_.arm(2, 2s, 1s, record(2));
  clock_.advance(2s);
  // Only one job ran, because job 1 cancelled timer 2 before runDue reached it, even though both
  // were due at 2 s.
  EXPECT_EQ(timers_.runDue(), 1u);
  EXPECT_FALSE(timers_.isArmed(2));
  EXPECT_EQ(timers_.dueTime(1), clock_.steadyNow() + 5s);

  clock_.advance(5s);
  timers_.runDue();
  EXPECT_EQ(ran_, (std::vector<TimerSet::TimerId>{1, 100}));
  EXPECT_FALSE(timers_.isArmed(1));
  EXPECT_FALSE(timers_.cancel(1));
}

TEST_F(TimerSetTest, ThrowingJobKeepsItsTimer) {
  timers_.arm(3, 1s, 1s, [] { throw std::runtime_error("job failed"); });
  clock_.advance(1s);
  EXPECT_THROW(timers_.runDue(), std::runtime_error);
  EXPECT_EQ(timers_.dueTime(3), clock_.steadyNow() + 1s);
}

TEST(TimerSetLoopTest, FiresOnItsWorkerThreadWithTheRealClock) {
  WorkerThread worker("timers");
  std::promise<int> done;
  int count = 0;
  std::unique_ptr<TimerSet> timers;
  worker.post([&] {
    timers = std::make_unique<TimerSet>(worker.context());
    timers->arm(1833, 1ms, 1ms, [&] {
      EXPECT_TRUE(worker.isCurrentThread());
      if (++count == 3) {
        timers->cancel(1833);
        done.set_value(count);
      }
    });
  });
  worker.start();
  auto result = done.get_future();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(result.get(), 3);
  worker.requestStop([&] { timers.reset(); });
  EXPECT_TRUE(worker.join(30s));
}

}  // namespace
}  // namespace cv

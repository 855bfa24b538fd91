// Logging costs: one log call on the calling thread (filter, format, queue), and the log
// thread's sustained lines per second into its file.
//
//   build-dir/bench/log_call --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//
// Files go to a fresh folder below $TMPDIR (default /tmp), removed at the end.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/CLogThread.h"
#include "app/Log.h"
#include "app/LogFile.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "cvbench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A typical line of the routing thread.
bool LogTypicalLine(const cv::app::Logger& logger, int i) {
  return logger.logf("[DBG] CRadiusSrvThread::OnAccessRequest Id:%d Called:%s GW:%s Free:%d", i,
                     "491701234567", "10.20.30.40", i % 30);
}

// The caller's cost with a running log thread writing to a real file ("dropped" counts
// lines refused by a full queue; it should stay 0).
void BM_LogCall(benchmark::State& state) {
  ScratchDir dir;
  cv::app::LogQueue queue;
  cv::app::Logger logger(queue);
  cv::app::SetLogMask(cv::app::kDefaultLogMask);
  cv::app::CLogThread thread(queue);
  thread.start();
  thread.openLog([&] { return dir.path().string(); });
  int i = 0;
  std::int64_t dropped = 0;
  for (auto _ : state) {
    dropped += LogTypicalLine(logger, ++i) ? 0 : 1;
    // A flat-out loop outruns any writer; let the thread catch up now and then (untimed)
    // so the figure is that of queued lines, not of lines refused by a full queue.
    if (i % 20000 == 0) {
      state.PauseTiming();
      thread.flush(60s);
      state.ResumeTiming();
    }
  }
  thread.stop(60s);
  state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_LogCall);

// The same calls timed one by one: the median and 99th percentile of single calls (each
// sample includes about 20 ns of clock reading).
void BM_LogCallSampled(benchmark::State& state) {
  ScratchDir dir;
  cv::app::LogQueue queue;
  cv::app::Logger logger(queue);
  cv::app::SetLogMask(cv::app::kDefaultLogMask);
  cv::app::CLogThread thread(queue);
  thread.start();
  thread.openLog([&] { return dir.path().string(); });
  std::vector<std::int64_t> samples;
  samples.reserve(1 << 20);
  int i = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    LogTypicalLine(logger, ++i);
    const auto end = std::chrono::steady_clock::now();
    if (samples.size() < samples.capacity()) {
      samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count());
    }
    if (i % 20000 == 0) {
      state.PauseTiming();
      thread.flush(60s);
      state.ResumeTiming();
    }
  }
  thread.stop(60s);
  if (!samples.empty()) {
    auto at = [&](double q) {
      auto nth = samples.begin() + static_cast<std::ptrdiff_t>(q * (samples.size() - 1));
      std::nth_element(samples.begin(), nth, samples.end());
      return static_cast<double>(*nth);
    };
    state.counters["p50_ns"] = at(0.5);
    state.counters["p99_ns"] = at(0.99);
  }
}
BENCHMARK(BM_LogCallSampled);

// A line the mask drops: only the formatting and the tag test.
void BM_LogCallMaskedOut(benchmark::State& state) {
  cv::app::LogQueue queue;
  queue.attach([] {});
  cv::app::Logger logger(queue);
  cv::app::SetLogMask(cv::app::kDefaultLogMask);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        logger.logf("[Detail] CUdpChannelInfoServer GW %s channel %d", "QSN123456", 7));
  }
}
BENCHMARK(BM_LogCallMaskedOut);

// Sustained lines per second: post a burst of lines and wait until all are in the file.
void BM_LogThreadLinesPerSecond(benchmark::State& state) {
  ScratchDir dir;
  cv::app::LogQueue queue;
  cv::app::Logger logger(queue);
  cv::app::SetLogMask(cv::app::kDefaultLogMask);
  cv::app::CLogThread thread(queue);
  thread.start();
  thread.openLog([&] { return dir.path().string(); });
  const int lines = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < lines; ++i) {
      LogTypicalLine(logger, i);
    }
    thread.flush(60s);
  }
  thread.stop(60s);
  state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_LogThreadLinesPerSecond)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime();

// For comparison: one open-append-close per line, as a naive writer would do.
void BM_LogFileOpenPerLine(benchmark::State& state) {
  ScratchDir dir;
  cv::app::LogFile file(dir.path() / "RedeZidador");
  const std::string line(110, 'x');
  for (auto _ : state) {
    file.write(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogFileOpenPerLine);

}  // namespace

BENCHMARK_MAIN();

// Arbitrary bytes as an update script through the script runner. The executor records the
// statements and fails some of them with the server's tolerated and fatal error texts, so
// the table upgrade, key replacement and failure paths all run without a database.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbupdate/ScriptReader.h"
#include "dbupdate/ScriptRunner.h"

namespace {

class FailingExecutor : public cv::dbupdate::StatementExecutor {
 public:
  void execute(const std::string& statement) override {
    ++count_;
    bytes_ += statement.size();
    static const char* const kErrors[] = {
        nullptr,
        "Table 'x' already exists",
        "Duplicate column name 'c'",
        "Unknown column 'c' in 'x'",
        "Duplicate key name 'k'",
        "Multiple primary key defined",
        "You have an error in your SQL syntax",
    };
    const char* error = kErrors[(statement.size() + count_) % std::size(kErrors)];
    if (error != nullptr) {
      throw std::runtime_error(error);
    }
  }

 private:
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
};

class NullReporter : public cv::dbupdate::UpdateReporter {
 public:
  void log(const std::string& line) override { lines_ += line.size(); }
  void progress(int percent) override {
    if (percent < 1 || percent > 97) {
      __builtin_trap();  // progress never leaves the range the runner keeps it in
    }
  }

 private:
  std::size_t lines_ = 0;
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<char> text(data, data + size);
  std::unique_ptr<std::FILE, FileCloser> file(fmemopen(text.data(), text.size(), "rb"));
  if (!file) {
    return 0;
  }
  cv::dbupdate::ScriptReader reader(file.get(), "fuzz.sql");
  FailingExecutor executor;
  NullReporter reporter;
  cv::dbupdate::ScriptRunner runner(reader, executor, reporter);
  int progress = 1;
  try {
    const int result = runner.ParseScriptAndUpdateDatabase(progress);
    if (result != 0 && result != 3 && result != 5 && result != 6 && result != 7) {
      __builtin_trap();
    }
  } catch (const std::runtime_error&) {
    // The error of a statement the runner does not recognise leaves it by design.
  }
  return 0;
}

#pragma once

#include <cstdint>
#include <string>

namespace cv::accounting {

// One call detail record on its way to the CDR file. The ticket numbers the records of one
// accounting thread in the order it made them.
struct SCallRecord {
  std::uint32_t duration = 0;  // seconds of the finished call
  std::string line;            // the CDR line, without line end
  std::uint64_t ticket = 0;
};

// The owner of the CDR file. postCallRecord is called on the accounting thread and must
// not block; the owner writes the lines and confirms them, in ticket order, with
// CRadiusAccountThread::postCallRecordsWritten.
class ICallRecordSink {
 public:
  virtual ~ICallRecordSink() = default;
  virtual void postCallRecord(SCallRecord record) = 0;
};

}  // namespace cv::accounting

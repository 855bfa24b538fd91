#pragma once

#include <string>
#include <string_view>

namespace cv::db {

// The `gateways` table stores a gateway's serial number with the prefix "QSN"; gateways
// report it with or without. Statements put the prefix in front unless the serial already
// contains "QSN"; lists read from the table show the serial without a leading "QSN".
inline std::string SerialWithQsn(std::string_view serial) {
  if (serial.find("QSN") != std::string_view::npos) {
    return std::string(serial);
  }
  return "QSN" + std::string(serial);
}

inline std::string_view SerialWithoutQsn(std::string_view serial) {
  if (serial.starts_with("QSN")) {
    serial.remove_prefix(3);
  }
  return serial;
}

}  // namespace cv::db

#pragma once

namespace cv::app {

// The four-part program version compiled in by CMake, e.g. "1.0.0.1".
const char* ProgramVersion();

}  // namespace cv::app

/*
 * Hands out the build's CALLVANE_VERSION_TEXT macro as a C string.
 */
#include "app/Version.h"

namespace cv::app {

const char* ProgramVersion() { return CALLVANE_VERSION_TEXT; }

}  // namespace cv::app

/*
 * Writes a single BEL byte to standard error only when it is a terminal.
 */
#include "platform/Beeper.h"

#include <unistd.h>

namespace cv {

void Beep() {
  if (::isatty(STDERR_FILENO) == 1) {
    const char bell = '\a';
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, &bell, 1);
  }
}

}  // namespace cv

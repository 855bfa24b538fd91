#pragma once

namespace cv {

// The system beeper of failed sends and failed log posts: a BEL on standard error when it
// is a terminal; otherwise nothing.
void Beep();

}  // namespace cv

// The log capture and file helpers of the application tests (tests/src/helpers.h)
// serve the font library's tests too.
#include "src/helper_log.cpp"

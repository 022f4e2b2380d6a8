// The fake clock of the application's tests, compiled into this folder's
// helpers too: one clock for every folder that needs time to stand still.
#include "src/helper_fake_clock.cpp"

#pragma once
// The installer's window mode: the application with its delegate, run until it is asked to end.

// Runs the application and returns its exit status: 0, or -1 when it failed (no display, a
// window file missing or damaged). After a crash whose thread stays parked under the error
// window, the process ends here with status -1 (255) instead of returning, since ending
// normally waits for every thread of the work pool, the parked one included.
int applicationMain(int argc, char** argv);

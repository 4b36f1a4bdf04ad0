#pragma once
// The inputs every tool must refuse, or judge as what they are, with a clear message: made
// fresh in a scratch folder for each test that walks them.
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDirectory.h"

#include <string>
#include <thread>

struct BadInputs {
    BadInputs();

    TempDirectory scratch;
    std::string missing;    // nothing is there
    std::string folder;     // an empty folder
    std::string fifo;       // a named pipe (see FifoWriter)
    std::string empty;      // an empty file
    std::string zeros = "/dev/zero";
    std::string hugeSparse; // 1 GiB that reads as zeros and takes no room

    // Address space for a tool given hugeSparse: less than the file, so a tool that takes in
    // the whole file fails, while one that streams it has room to spare.
    static constexpr unsigned long long addressSpaceLimit = 768ull << 20;
    // Runs program with addressSpaceLimit.
    static ProgramResult runWithinLimit(ProgramRun run);
};

// The one writer of a FIFO: opens it as soon as a reader does, writes contents and closes it.
// A reader that never comes is let go of when this ends.
class FifoWriter {
public:
    FifoWriter(std::string path, std::string contents);
    ~FifoWriter();
    FifoWriter(const FifoWriter&) = delete;
    FifoWriter& operator=(const FifoWriter&) = delete;

private:
    std::string path_;
    std::thread writer_;
};

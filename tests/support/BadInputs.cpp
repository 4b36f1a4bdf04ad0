#include "tests/support/BadInputs.h"

#include "Shared/FileContents.h"

#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

BadInputs::BadInputs()
    : missing(scratch.path() + "/missing"), folder(scratch.path() + "/folder"), fifo(scratch.path() + "/fifo"),
      empty(scratch.write("empty", "")), hugeSparse(scratch.write("huge", ""))
{
    std::filesystem::create_directory(folder);
    if (mkfifo(fifo.c_str(), 0644) != 0 || truncate(hugeSparse.c_str(), 1ll << 30) != 0) {
        throw std::runtime_error("cannot make the bad inputs in " + scratch.path());
    }
}

ProgramResult BadInputs::runWithinLimit(ProgramRun run)
{
    run.beforeExec = [] {
        const rlimit limit{addressSpaceLimit, addressSpaceLimit};
        setrlimit(RLIMIT_AS, &limit);
    };
    return runProgram(run);
}

FifoWriter::FifoWriter(std::string path, std::string contents)
    : path_(std::move(path)), writer_([this, contents = std::move(contents)] {
          const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC); // waits for the reader
          if (fd >= 0) {
              writeAll(fd, contents);
              close(fd);
          }
      })
{
}

FifoWriter::~FifoWriter()
{
    // A reader of our own, opened without waiting, lets a writer still waiting for one go.
    const int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer_.join();
    if (fd >= 0) {
        close(fd);
    }
}

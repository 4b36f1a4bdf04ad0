// The live source's cost per fork+exec: a child that execs /bin/true, waited for, alone and
// then with the process connector read and every record built by the record loop before the
// next child starts.
#include "Daemon/AuditRecordLoop.h"
#include "Platform/AuditToken.h"
#include "Platform/ProcessEvents.h"
#include "Platform/ProcessQueries.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unordered_set>
#include <unistd.h>

using platform::getParentID;
using platform::getProcessPath;

namespace {

pid_t forkExecTrue()
{
    const pid_t child = fork();
    if (child == 0) {
        execl("/bin/true", "true", static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

void BM_ForkExecAlone(benchmark::State& state)
{
    for (auto _ : state) {
        waitpid(forkExecTrue(), nullptr, 0);
    }
}
BENCHMARK(BM_ForkExecAlone)->UseRealTime();

void BM_ForkExecThroughLiveSource(benchmark::State& state)
{
    platform::ProcessEvents events;
    if (!events.open()) {
        state.SkipWithError("process connector unavailable");
        return;
    }
    std::mutex lock;
    std::condition_variable seen;
    std::unordered_set<pid_t> execs; // the machine's other processes exec too
    AuditRecordLoop loop({getProcessPath, getParentID}, [&](AuditRecord&& record) {
        if (record.type == platform::auditEventExecve) {
            std::lock_guard guard(lock);
            execs.insert(record.pid);
            seen.notify_all();
        }
    });
    std::thread reader([&] {
        while (events.read([&](const std::vector<platform::AuditToken>& record) { loop.consumeRecord(record); })) {
        }
    });
    for (auto _ : state) {
        const pid_t child = forkExecTrue();
        {
            std::unique_lock guard(lock);
            seen.wait(guard, [&] { return execs.erase(child) == 1; });
        }
        waitpid(child, nullptr, 0);
    }
    events.stop();
    reader.join();
}
BENCHMARK(BM_ForkExecThroughLiveSource)->UseRealTime();

} // namespace

#include "Platform/ProcessEvents.h"

#include "Platform/ProcessQueries.h"
#include "Shared/Logging.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

std::string errorText(int error)
{
    return std::strerror(error);
}

// Every other notice (thread ends, identity and name changes, ...) is dropped by the kernel
// before it is queued: it would cost a wake-up and a read each, and room in the queue during a
// burst. An end is kept only for a whole process (its pid is its thread group's). The
// acknowledgement of the subscription (no event) is let through.
bool keepOnlyForksExecsAndExits(int socket)
{
    constexpr auto eventOffset = static_cast<std::uint32_t>(NLMSG_LENGTH(0) + offsetof(cn_msg, data));
    constexpr auto whatOffset = eventOffset + static_cast<std::uint32_t>(offsetof(proc_event, what));
    constexpr auto exitPidOffset =
        eventOffset + static_cast<std::uint32_t>(offsetof(proc_event, event_data.exit.process_pid));
    constexpr auto exitTgidOffset =
        eventOffset + static_cast<std::uint32_t>(offsetof(proc_event, event_data.exit.process_tgid));
    // Absolute loads read in network order; so are the numbers compared with.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, whatOffset),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_FORK), 8, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXEC), 7, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_NONE), 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXIT), 0, 4),
        // An exit: kept when the thread that ended leads its group.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, exitTgidOffset),
        BPF_STMT(BPF_MISC | BPF_TAX, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, exitPidOffset),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
    };
    const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    return setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0;
}

} // namespace

// The stop event exists from the start, so a stop() that comes before open() still counts.
ProcessEvents::ProcessEvents(int receiveBufferBytes)
    : receiveBufferBytes_(receiveBufferBytes), stopEvent_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

ProcessEvents::~ProcessEvents()
{
    if (socket_ >= 0) {
        // The kernel counts listeners; only a subscription that took may be taken back.
        if (subscribed_) {
            subscribe(PROC_CN_MCAST_IGNORE);
        }
        ::close(socket_);
    }
    if (stopEvent_ >= 0) {
        ::close(stopEvent_);
    }
}

bool ProcessEvents::open()
{
    if (stopEvent_ < 0) {
        logMsg(LOG_ERR, "failed to create stop event for process events");
        return false;
    }
    socket_ = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    if (socket_ < 0) {
        logMsg(LOG_ERR, "failed to open process connector (" + errorText(errno) + ")");
        return false;
    }
    // The forced size goes past the system's default ceiling; root may set it.
    if (setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBufferBytes_, sizeof receiveBufferBytes_) != 0 &&
        setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes_, sizeof receiveBufferBytes_) != 0) {
        logMsg(LOG_ERR, "failed to size receive buffer of process connector (" + errorText(errno) + ")");
        return false;
    }
    if (!keepOnlyForksExecsAndExits(socket_)) {
        // Still correct without it: the reader passes over what it does not need.
        logMsg(LOG_ERR, "failed to filter process events (" + errorText(errno) + ")");
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        logMsg(LOG_ERR, "failed to bind process connector (" + errorText(errno) + ")");
        return false;
    }
    // Our own acknowledgement is told from other listeners' by this number.
    sequence_ = static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(socket_) << 22;
    if (!subscribe(PROC_CN_MCAST_LISTEN)) {
        logMsg(LOG_ERR, "failed to listen to process events (" + errorText(errno) + ")");
        return false;
    }
    subscribed_ = true;
    return true;
}

bool ProcessEvents::subscribe(int operation)
{
    constexpr std::size_t length = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
    alignas(nlmsghdr) char message[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))]{};
    auto* netlink = reinterpret_cast<nlmsghdr*>(message);
    netlink->nlmsg_len = length;
    netlink->nlmsg_type = NLMSG_DONE;
    auto* connector = static_cast<cn_msg*>(NLMSG_DATA(netlink));
    connector->id.idx = CN_IDX_PROC;
    connector->id.val = CN_VAL_PROC;
    connector->seq = sequence_;
    connector->len = sizeof(proc_cn_mcast_op);
    const auto op = static_cast<proc_cn_mcast_op>(operation);
    std::memcpy(connector->data, &op, sizeof op);
    return send(socket_, message, length, 0) == static_cast<ssize_t>(length);
}

void ProcessEvents::stop()
{
    const std::uint64_t one = 1;
    if (stopEvent_ >= 0) {
        [[maybe_unused]] const auto written = write(stopEvent_, &one, sizeof one);
    }
}

bool ProcessEvents::read(const ProcessEventSink& sink)
{
    pollfd waits[2] = {{socket_, POLLIN, 0}, {stopEvent_, POLLIN, 0}};
    if (poll(waits, 2, -1) < 0) {
        if (errno == EINTR) {
            return true;
        }
        logMsg(LOG_ERR, "failed to wait for process events (" + errorText(errno) + ")");
        return false;
    }
    if (waits[1].revents != 0) {
        return false;
    }
    alignas(nlmsghdr) char buffer[8192];
    sockaddr_nl sender{};
    socklen_t senderLength = sizeof sender;
    const ssize_t got = recvfrom(socket_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender),
                                 &senderLength);
    if (got < 0) {
        if (errno == ENOBUFS) {
            // The start-up listing and the file monitor fill what was missed.
            logMsg(LOG_ERR, "lost process events (receive queue overflowed)");
            return true;
        }
        if (errno == EINTR || errno == EAGAIN) {
            return true;
        }
        logMsg(LOG_ERR, "failed to read process events (" + errorText(errno) + ")");
        return false;
    }
    // Only the kernel speaks for the process connector.
    if (sender.nl_pid != 0) {
        return true;
    }
    std::size_t remaining = static_cast<std::size_t>(got);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
        if (message->nlmsg_type == NLMSG_NOOP || message->nlmsg_type == NLMSG_ERROR) {
            continue;
        }
        const auto* connector = static_cast<const cn_msg*>(NLMSG_DATA(message));
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event)) ||
            connector->id.idx != CN_IDX_PROC || connector->id.val != CN_VAL_PROC) {
            continue;
        }
        // The event follows the connector header at a 4-byte boundary; it needs 8.
        proc_event event;
        std::memcpy(&event, connector->data, sizeof event);
        if (event.what == proc_event::PROC_EVENT_NONE) {
            if (connector->seq == sequence_ && event.event_data.ack.err != 0) {
                subscribed_ = false;
                logMsg(LOG_ERR, "failed to listen to process events (" +
                                    errorText(static_cast<int>(event.event_data.ack.err)) + ")");
                return false;
            }
            continue;
        }
        dispatch(event, sink);
    }
    return true;
}

void ProcessEvents::dispatch(const proc_event& event, const ProcessEventSink& sink)
{
    if (event.what == proc_event::PROC_EVENT_FORK) {
        const auto& fork = event.event_data.fork;
        if (fork.child_pid != fork.child_tgid) {
            return; // a new thread, not a process
        }
        recentForks_[nextFork_++ % recentForksKept] = Fork{fork.child_tgid, fork.parent_tgid};
        ProcessEvent forked;
        forked.kind = ProcessEvent::Kind::fork;
        forked.process = {fork.child_tgid, getProcessStartTime(fork.child_tgid)};
        forked.parent.pid = fork.parent_tgid;
        forked.path = getProcessPath(fork.child_tgid).value_or(std::string());
        sink(std::move(forked));
    } else if (event.what == proc_event::PROC_EVENT_EXEC) {
        sink(execOf(event.event_data.exec.process_tgid));
    } else if (event.what == proc_event::PROC_EVENT_EXIT) {
        const auto& exit = event.event_data.exit;
        if (exit.process_pid != exit.process_tgid) {
            return; // a thread's end, where the filter could not be set
        }
        // Read at once: a zombie still shows its start time; one collected already shows none,
        // or (rarely) that of a later process given its pid, which then matches no record.
        ProcessEvent ended;
        ended.kind = ProcessEvent::Kind::exit;
        const auto status = getProcessStatus(exit.process_tgid);
        ended.process = {exit.process_tgid, status ? std::optional(status->startTime) : std::nullopt};
        sink(std::move(ended));
    }
}

ProcessEvent ProcessEvents::execOf(std::int32_t pid) const
{
    ProcessEvent exec;
    exec.kind = ProcessEvent::Kind::exec;
    exec.process.pid = pid;
    if (const auto status = getProcessStatus(pid)) {
        exec.process.startTime = status->startTime;
        exec.parent.pid = status->parent;
    } else {
        exec.parent.pid = -1;
        for (std::size_t back = 1; back <= recentForksKept && back <= nextFork_; ++back) {
            if (const Fork& fork = recentForks_[(nextFork_ - back) % recentForksKept]; fork.child == pid) {
                exec.parent.pid = fork.parent;
                break;
            }
        }
    }
    exec.arguments = getProcessArguments(pid);
    exec.argumentCount = static_cast<std::uint32_t>(exec.arguments.size());
    // Held open from here: the process may end, or its pid go to another, before it is judged.
    if (auto running = ExecutableFile::ofProcess(pid); running && !running->path().empty()) {
        exec.executable = running->identity();
        exec.path = running->path();
        exec.opened = std::make_shared<ExecutableFile>(std::move(*running));
    } else if (auto path = getProcessPath(pid)) {
        exec.path = std::move(*path);
    } else if (!exec.arguments.empty()) {
        // Gone already: what it was started as is all there is to name it by.
        exec.path = exec.arguments.front();
    }
    return exec;
}

} // namespace platform

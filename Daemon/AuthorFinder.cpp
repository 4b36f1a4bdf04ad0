#include "Daemon/AuthorFinder.h"

#include "Daemon/TrustPolicy.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace {

// Programs that start work for others: what they start is the job, never they themselves.
constexpr std::array<std::string_view, 25> jobRunners = {
    "init", "systemd", "cron", "crond", "anacron", "atd", "sshd", "login", "su", "sudo",
    "gnome-terminal-server", "xterm", "konsole", "xfce4-terminal", "mate-terminal", "lxterminal",
    "tilix", "terminator", "kitty", "alacritty", "tmux", "screen", "gnome-shell", "plasmashell",
    "xfce4-panel",
};

std::string lastComponent(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string processKey(const platform::ProcessIdentity& process)
{
    return "process " + std::to_string(process.pid) + ":" + std::to_string(process.startTime.value_or(0));
}

// The untrusted file an "Allow" may approve: never the system's own, a shell or an interpreter.
BinaryPtr approvableBinary(const Process& process)
{
    const BinaryPtr binary = process.binary;
    return binary && binary->fileIdentity && !binary->isApple && !trust_policy::trustsAncestor(binary.get()) ? binary : nullptr;
}

std::string shownPath(const Process& process)
{
    const BinaryPtr binary = process.binary;
    return binary ? binary->path : process.path;
}

// Its file's name, or its number when nothing of it is known (it ended before it was read).
std::string shownName(const Process& process)
{
    const std::string path = shownPath(process);
    return path.empty() ? "process " + std::to_string(process.pid) : lastComponent(path);
}

} // namespace

AuthorFinder::AuthorFinder(Queries queries_) : queries(std::move(queries_)) {}

bool AuthorFinder::isTrustedWriter(const Process& writer)
{
    const BinaryPtr binary = writer.binary;
    return trust_policy::trustsAncestor(binary.get()) && !writer.untrustedAncestor;
}

bool AuthorFinder::isStoppable(const platform::ProcessIdentity& process) const
{
    return process.pid > 1 && process.pid != queries.ownPid && !isJobRunner(process);
}

bool AuthorFinder::isJobRunner(const platform::ProcessIdentity& process) const
{
    if (process.pid <= 1) {
        return true;
    }
    const ProcessPtr record = queries.recordOf ? queries.recordOf(process) : nullptr;
    const BinaryPtr binary = record ? record->binary.load() : nullptr;
    // Only the system's own programs of those names; a copy named like one is a program like any other.
    return binary && binary->isApple &&
           std::find(jobRunners.begin(), jobRunners.end(), lastComponent(binary->path)) != jobRunners.end();
}

Author AuthorFinder::untrustedAuthor(const ProcessPtr& writer) const
{
    const ProcessPtr ancestor = writer->untrustedAncestor;
    const Process& author = ancestor ? *ancestor : *writer;
    Author named{shownName(author), shownPath(author), author.identity(), {},
                 approvableBinary(author), processKey(author.identity())};
    if (!ancestor) {
        // Run by trusted programs, one run a file: what runs it goes on unless its job is held too.
        named.toStop = chainToJob(*writer);
        return named;
    }
    // The family up to the untrusted ancestor, as the family rule stops it.
    named.toStop.push_back(writer->identity());
    if (ancestor->pid != writer->pid) {
        for (const platform::ProcessIdentity& member : writer->ancestors) {
            if (!isStoppable(member) || member.pid == ancestor->pid) {
                break;
            }
            named.toStop.push_back(member);
        }
        named.toStop.push_back(ancestor->identity());
    }
    return named;
}

std::vector<platform::ProcessIdentity> AuthorFinder::chainToJob(const Process& writer) const
{
    std::vector<platform::ProcessIdentity> chain{writer.identity()};
    for (const platform::ProcessIdentity& ancestor : writer.ancestors) {
        if (!isStoppable(ancestor)) {
            break;
        }
        chain.push_back(ancestor);
    }
    return chain;
}

std::optional<std::string> AuthorFinder::foreignLibrary(std::int32_t pid) const
{
    for (const std::string& library : queries.preloadedLibraries(pid)) {
        if (!queries.isPackaged || !queries.isPackaged(library, std::nullopt)) {
            return library;
        }
    }
    for (const platform::ExecutableMapping& mapping : queries.executableMappings(pid)) {
        if (mapping.memoryFile || !queries.isPackaged || !queries.isPackaged(mapping.path, mapping.file)) {
            return mapping.path;
        }
    }
    return std::nullopt;
}

bool AuthorFinder::isDrivenByOthers(const Process& writer) const
{
    const auto tracerPid = queries.tracerOf(writer.pid);
    return (tracerPid && *tracerPid > 0) || foreignLibrary(writer.pid).has_value();
}

Author AuthorFinder::authorOf(const ProcessPtr& writer) const
{
    Author named = nameAuthor(writer);
    named.writer = writer;
    return named;
}

Author AuthorFinder::nameAuthor(const ProcessPtr& writer) const
{
    if (!isTrustedWriter(*writer)) {
        return untrustedAuthor(writer);
    }
    const std::vector<platform::ProcessIdentity> chain = chainToJob(*writer);
    // A debugger attached makes the writer do what it is told: the tracer is the author.
    if (const auto tracerPid = queries.tracerOf(writer->pid); tracerPid && *tracerPid > 0) {
        const platform::ProcessIdentity tracer = queries.identify(*tracerPid);
        Author named = processAuthor(tracer, {writer->identity()}, queries.recordOf ? queries.recordOf(tracer) : nullptr);
        if (isStoppable(tracer)) {
            named.toStop.push_back(tracer);
        }
        return named;
    }
    // Code the loader was told to bring in, or mapped from a file nothing vouches for.
    if (const auto library = foreignLibrary(writer->pid)) {
        return {lastComponent(*library), *library, writer->identity(), chain, nullptr, "library " + *library};
    }
    // The job a job runner started, and everything between it and the writer.
    const platform::ProcessIdentity& job = chain.back();
    const ProcessPtr record = job == writer->identity() ? writer : (queries.recordOf ? queries.recordOf(job) : nullptr);
    return processAuthor(job, chain, record);
}

Author AuthorFinder::processAuthor(const platform::ProcessIdentity& process, std::vector<platform::ProcessIdentity> chain,
                                   const ProcessPtr& record) const
{
    Author named{"process " + std::to_string(process.pid), "", process, std::move(chain), nullptr, processKey(process)};
    if (record) {
        named.name = shownName(*record);
        named.path = shownPath(*record);
        named.approvable = approvableBinary(*record);
    } else if (const auto path = queries.pathOf ? queries.pathOf(process) : std::nullopt) {
        named.name = lastComponent(*path);
        named.path = *path;
    }
    return named;
}

#include "Daemon/DocumentProtection.h"

#include "Daemon/GuardedFolders.h"
#include "Platform/UserSession.h"
#include "Shared/Logging.h"
#include "Shared/VisibleText.h"

#include <cerrno>
#include <cstring>

DocumentProtection::DocumentProtection(const DaemonServices& services_, NeedsOriginal needsOriginal, KeepOriginal keep,
                                       KeepOriginal keepName,
                                       std::vector<std::string> administratorFolders_,
                                       platform::DocumentGuard::Options options)
    : services(services_), administratorFolders(std::move(administratorFolders_)),
      guard({std::move(needsOriginal), std::move(keep), std::move(keepName),
             [](const platform::EventFile& document, const platform::ProcessIdentity& writer) {
                 logMsg(LOG_WARNING, "the original of " + visibleText(platform::getDescriptorPath(document.fd()).value_or(document.identityText())) +
                                         " could not be kept in time before process " + std::to_string(writer.pid) +
                                         " changed it");
             }},
            options)
{
}

bool DocumentProtection::start()
{
    if (!guard.start()) {
        logMsg(LOG_ERR, std::string("failed to guard documents before they change (") + std::strerror(errno) +
                            "); their originals are not kept");
        return false;
    }
    started = true;
    followConsoleUser();
    return true;
}

void DocumentProtection::followConsoleUser()
{
    if (!started) {
        return;
    }
    const std::shared_ptr<const std::string> user = services.consoleUserName->load();
    if (user == guardedFor || (user && guardedFor && *user == *guardedFor)) {
        return;
    }
    guardedFor = user;
    std::vector<std::string> folders;
    if (user) {
        if (const auto identity = platform::lookUpUser(*user)) {
            folders = guardedFolders(services.rootPrefix, identity->home, administratorFolders);
        }
    }
    guard.guard(folders);
}

std::string DocumentProtection::summary() const
{
    switch (guard.mode()) {
    case platform::GuardMode::beforeEachChange:
        return "before each change";
    case platform::GuardMode::atWritableOpens:
        return "at the opens that could change them (no pre-content events here)";
    case platform::GuardMode::none:
        break;
    }
    return {};
}

#include "Daemon/WriterTrust.h"

#include "Daemon/Binary.h"

namespace {

bool flag(const Process& process, std::atomic<bool> Binary::*which)
{
    return process.binary && (*process.binary.*which).load();
}

// An Apple or baseline binary counts only when not graylisted nor run by an untrusted program.
bool trustedUnlessGrayOrUntrustedAncestor(const Process& process)
{
    return !flag(process, &Binary::isGrayListed) && !process.untrustedAncestor;
}

} // namespace

bool trustedByTheLists(const Process& process)
{
    return flag(process, &Binary::isWhiteListed) ||
           (flag(process, &Binary::isApple) && trustedUnlessGrayOrUntrustedAncestor(process)) ||
           flag(process, &Binary::isAppStore) ||
           (flag(process, &Binary::isBaseline) && trustedUnlessGrayOrUntrustedAncestor(process)) ||
           flag(process, &Binary::isApproved);
}

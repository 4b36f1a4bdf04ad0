#include "Daemon/TrustPolicy.h"

namespace trust_policy {

bool trustsWriter(const Binary* binary, bool startedByUntrustedProgram)
{
    if (!binary) {
        return false;
    }
    // The system's own and baseline programs count only when not graylisted nor run by an
    // untrusted program.
    const bool onOwnTerms = !binary->isGrayListed && !startedByUntrustedProgram;
    return binary->isWhiteListed || (binary->isApple && onOwnTerms) || binary->isAppStore ||
           (binary->isBaseline && onOwnTerms) || binary->isApproved;
}

bool trustsAncestor(const Binary* binary)
{
    if (!binary) {
        return false;
    }
    return (binary->isApple && !binary->isGrayListed) || binary->isWhiteListed || binary->isBaseline ||
           binary->isApproved;
}

bool vouchesForFile(const Binary& binary)
{
    return binary.isApple || binary.isAppStore || binary.isBaseline || binary.isApproved || binary.isWhiteListed;
}

} // namespace trust_policy

#pragma once
// One executable path: what its signature says, a stable identifier and the trust flags.
#include "Daemon/SigningInfo.h"

#include <atomic>
#include <memory>
#include <string>

class Binary {
public:
    std::string path;
    SigningInfo signingInfo;
    std::string identifier;

    // Set once while the record is built, except isApproved, which the user's "Allow" may set
    // on a live record while other threads read it: atomics keep those reads whole.
    std::atomic<bool> isApple{false};
    std::atomic<bool> isAppStore{false};
    std::atomic<bool> isBaseline{false};
    std::atomic<bool> isApproved{false};
    std::atomic<bool> isWhiteListed{false};
    std::atomic<bool> isGrayListed{false};
};

using BinaryPtr = std::shared_ptr<Binary>;

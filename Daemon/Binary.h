#pragma once
// One executable path: what its signature says, a stable identifier and the trust flags.
#include "Daemon/SigningInfo.h"

#include <atomic>
#include <memory>
#include <string>

class Binary;
using BinaryPtr = std::shared_ptr<Binary>;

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

    // The complete record of the executable at path: signing information, identifier, and the
    // classification against the daemon's whitelist (when one exists). A missing or unreadable
    // file still gives a record.
    static BinaryPtr init(const std::string& path);

    // The signing identifier of a validly signed file with signing authorities; otherwise the
    // SHA-256 of its contents (empty when it cannot be read).
    void generateIdentifier();

    // " unsigned", " has a signing issue", or " validly signed" and by whom.
    std::string formatSigningInfo() const;

    // "path=... (isApple: 0 / ... / signing info:{...})".
    std::string description() const;
};

// The upper-case hexadecimal SHA-256 of the file's contents, read in pieces; empty, with
// "BRIGHTMOOR ERROR: couldn't load PATH to hash" in the system log, when it cannot be read.
std::string hashFile(const std::string& path);

// The text form of a signing-information dictionary, keys in their declared order.
std::string describeSigningInfo(const SigningInfo& info);

#pragma once
// One executable file: what its signature says, a stable identifier and the trust flags.
#include "Daemon/EncryptedFiles.h"
#include "Daemon/SigningInfo.h"
#include "Platform/ExecutableFile.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class Binary;
using BinaryPtr = std::shared_ptr<Binary>;

// What a record is judged against as it is made (the daemon's trust lists): its list flags
// set, and the file of roots an application's receipt must chain to.
class BinaryClassifier {
public:
    virtual ~BinaryClassifier() = default;
    virtual void classify(Binary& binary) = 0;
    virtual std::string receiptRoots() const = 0;
};

class Binary {
public:
    std::string path;
    // The file that was judged; none when nothing could be opened (a missing path, a FIFO,
    // a device): such a record is unreadable and describes no file.
    std::optional<platform::FileIdentity> fileIdentity;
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

    // For an untrusted executable, the files all its processes together have lately left
    // encrypted: many short processes of one program are one offender.
    EncryptedFiles encryptedFiles;
    // Set while its processes are suspended and the alert about it waits for its answer; a
    // process of it that starts or writes meanwhile is suspended too.
    std::atomic<bool> isAlertPending{false};
    // Held to set or clear isAlertPending with the signals that go with it, and to suspend a
    // process of it that starts meanwhile: none is stopped after the answer was carried out.
    std::mutex alertLock;

    // The complete record of an open executable, known by its path: signing information,
    // identifier from the open file's contents, and the classification against trustLists,
    // whose directory also holds the roots an application's receipt must chain to (none: the
    // flags its signature gives with no receipt trusted, and nothing more).
    static BinaryPtr init(const platform::ExecutableFile& file, BinaryClassifier* trustLists = nullptr);
    // The record of the regular file that exec would run for path (links followed), kept under
    // the path as given. Anything else (missing, a FIFO, a device) still gives a record,
    // unreadable, with the cause logged; nothing here waits on such a file.
    static BinaryPtr init(const std::string& path, BinaryClassifier* trustLists = nullptr);
    // The record of an executable known only by its path, no file of it at hand: it can
    // vouch for nothing by its contents (no identity, the empty identifier). Nothing is logged.
    static BinaryPtr unreadable(const std::string& path, BinaryClassifier* trustLists = nullptr);

    // The signing identifier of a validly signed file with signing authorities; otherwise the
    // SHA-256 of the file's contents (empty when there is no file or it cannot be read).
    void generateIdentifier(const platform::ExecutableFile* file);

    // " unsigned", " has a signing issue", or " validly signed" and by whom.
    std::string formatSigningInfo() const;

    // "path=... (isApple: 0 / ... / signing info:{...})".
    std::string description() const;
};

// The upper-case hexadecimal SHA-256 of an open file's contents, read in pieces; empty, with
// "BRIGHTMOOR ERROR: couldn't load PATH to hash" in the system log, when it cannot be read.
std::string hashFile(const platform::ExecutableFile& file);
// The same for the regular file at path (links followed); anything else cannot be loaded.
std::string hashFile(const std::string& path);

// The text form of a signing-information dictionary, keys in their declared order.
std::string describeSigningInfo(const SigningInfo& info);

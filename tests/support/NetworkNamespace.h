#pragma once
// A private network namespace for tests that need interfaces of their own (an "en0" with a
// chosen hardware address) without touching the host's.
#include <string>

// While it lives, the calling thread is in a new network namespace and a new mount namespace
// with its own sysfs, so /sys/class/net lists only the new namespace's interfaces. The thread
// returns to its former namespaces when it is destroyed. Needs root.
class PrivateNetwork {
public:
    PrivateNetwork();
    ~PrivateNetwork();
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    bool entered() const { return entered_; }

    // Adds an interface with the hardware address ("02:54:57:00:00:01"), or sets the address
    // of the existing one. Returns false on failure.
    bool setInterface(const std::string& name, const std::string& address);
    bool removeInterface(const std::string& name);

private:
    int formerNetwork_ = -1;
    int formerMounts_ = -1;
    bool entered_ = false;
};

#pragma once
// A stand-in for systemctl: a script that records the arguments of every call and ends with a
// chosen status for chosen verbs, so a test sees what a program asked of systemd without one.
#include <string>
#include <vector>

class SystemctlStandIn {
public:
    // Writes the script and its empty records into folder (made when missing). Any user may
    // run it, so the folder's parents must let them through.
    explicit SystemctlStandIn(std::string folder);

    // The script, to bind over the real systemctl.
    std::string program() const { return folder_ + "/systemctl"; }

    // Calls whose first argument is verb end with status from now on.
    void failVerb(const std::string& verb, int status) const;
    // Every call succeeds again.
    void succeedEveryVerb() const;

    // One "verb args..." line per call, oldest first.
    std::vector<std::string> calls() const;
    void forgetCalls() const;

private:
    std::string folder_;
};

// What loading the daemon's unit asks of systemctl, and what unloading it asks.
extern const std::vector<std::string> systemctlLoadCalls;
extern const std::vector<std::string> systemctlUnloadCalls;

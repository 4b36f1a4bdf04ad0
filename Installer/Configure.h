#pragma once
// Puts the daemon and its support files in place from the installer's bundle, loads it through
// its launch item, and removes it again. Holds nothing between calls; runs only as root.
#include <string>

class Configure {
public:
    static constexpr unsigned actionUninstall = 0;
    static constexpr unsigned actionInstall = 1;

    // True when any trace of an installation exists: the launch-daemon property list, the
    // earlier layout's folder, or the daemon's directory.
    bool isInstalled() const;

    // 1 installs (uninstalling first, keeping the approvals, when anything is installed),
    // 0 uninstalls, anything else does nothing. True on success.
    bool configure(unsigned action);

private:
    bool install();
    bool uninstall(unsigned keepApprovals);
    bool controlLaunchItem(unsigned action, const std::string& plist);
};

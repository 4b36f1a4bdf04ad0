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

    // 1 installs (uninstalling first, keeping the approvals, when anything is installed; the
    // earlier install is kept aside and put back should the new one fail), 0 uninstalls,
    // anything else does nothing. Only one installer at a time: a second one fails at once,
    // saying so. True on success.
    bool configure(unsigned action);

private:
    // What an uninstall does with the processes the daemon left suspended.
    enum class SuspendedProcessesAtUninstall { resumed, kept };

    bool install();
    // A plain uninstall resumes the processes the stopped daemon had suspended (unless told
    // to keep them); one that keeps the approvals, the first half of a reinstall, keeps them
    // and their list for the next daemon.
    bool uninstall(unsigned keepApprovals,
                   SuspendedProcessesAtUninstall suspended = SuspendedProcessesAtUninstall::resumed);
    bool controlLaunchItem(unsigned action, const std::string& plist);
    // Every file the install copies is in the bundle and readable; each missing one is logged.
    bool bundleIsWhole() const;
    // Copies the installed daemon directory and the launch-daemon property list to earlier;
    // false, logged, when that fails, and then nothing has been changed.
    bool keepEarlierInstall(const std::string& earlier) const;
    // Replaces what a failed install left with the kept earlier install, and starts it.
    void restoreEarlierInstall(const std::string& earlier);
};

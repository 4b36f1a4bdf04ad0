#pragma once
// Private mount namespaces for tests that need their own /run/systemd, /dev or stand-in tools
// without touching the host. Every mount made after entering stays inside the namespace.
#include <string>

// Moves the calling process into a new mount namespace whose mounts no longer propagate to
// the host (MS_PRIVATE on /, recursively). Needs root. Returns false with errno set on failure.
bool enterPrivateMountNamespace();

// A fresh tmpfs at the directory (created when missing). Returns false on failure.
bool mountTmpfs(const std::string& directory, const std::string& options = "mode=0755");

// Binds source over target (target must exist). Read-only when asked (a second remount pass,
// as the kernel requires). Returns false on failure.
bool bindMount(const std::string& source, const std::string& target, bool readOnly = false);

// Writes an executable script (mode 0755) and returns its path.
std::string writeScript(const std::string& path, const std::string& text);

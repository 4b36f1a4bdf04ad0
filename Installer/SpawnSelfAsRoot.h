#pragma once
// Starts a second copy of the installer with root rights through pkexec, after an
// administrator's consent, without arguments and without waiting for it.

// The tool that asks for consent and starts the program as root.
inline constexpr const char* pkexecPath = "/usr/bin/pkexec";

// True when pkexec was started for the program at the path. Logs
// "AuthorizationCreate() failed with N" when pkexec is not there (N the error number) and
// "AuthorizationExecuteWithPrivileges() failed with N" when it could not be started.
bool spawnSelfAsRoot(const char* path);

#pragma once
// Starts a second copy of the installer with root rights through pkexec, after an
// administrator's consent, without arguments and without waiting for it.

// The tool that asks for consent and starts the program as root.
inline constexpr const char* pkexecPath = "/usr/bin/pkexec";

// True when pkexec was started for the program at the path. Logs
// "AuthorizationCreate() failed with N" when pkexec is not there (N the error number) and
// "AuthorizationExecuteWithPrivileges() failed with N" when it could not be started (the caller
// then logs "failed to spawn self as r00t"). When consent is then dismissed (pkexec ends with
// 126) or refused (127), the request's child, which stays with pkexec, logs
// "AuthorizationExecuteWithPrivileges() failed with 126" (or 127) and "failed to spawn self as
// r00t" itself, after this has returned true.
bool spawnSelfAsRoot(const char* path);

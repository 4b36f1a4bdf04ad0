#!/bin/sh
# Daemon/ reaches the host only through Platform/: none of its files may include the system's
# own headers or the host libraries' headers. Lists every offending line and fails when any.
# Usage: daemon_includes.sh DAEMON_FOLDER
set -u
folder=${1:?usage: daemon_includes.sh DAEMON_FOLDER}
[ -d "$folder" ] || { echo "no such folder: $folder" >&2; exit 2; }
forbidden='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](sys/|unistd\.h|fcntl\.h|curl/|openssl/|systemd/)'
if grep -rnE --include='*.h' --include='*.cpp' "$forbidden" "$folder"; then
    echo "Daemon/ includes host headers (above); put the facility behind a Platform/ function" >&2
    exit 1
fi
exit 0

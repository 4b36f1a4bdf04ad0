# Sourced by the scripts that build throw-away Debian 12 trees (check-fresh, check-under-systemd).

# The mirror of the distribution's own suite, as apt's sources name it (apt expands the field);
# empty when apt names none.
bookwormMirror() {
    # shellcheck disable=SC2016
    apt-get indextargets --format '$(REPO_URI)' 'Created-By: Packages' 'Release: bookworm' 'Component: main' | head -n1
}

# Makes the named tools callable: each from the machine when installed, else from its Debian
# package unpacked into TOOLS (nothing is installed on the machine itself).
# usage: provideTools TOOLS COMMAND=PACKAGE[,PACKAGE...] ...
provideTools() {
    local tools=$1 wanted packages missing=()
    shift
    export PATH=$PATH:$tools/usr/sbin:$tools/usr/bin
    for wanted in "$@"; do
        command -v "${wanted%%=*}" >/dev/null && continue
        IFS=, read -ra packages <<<"${wanted#*=}"
        missing+=("${packages[@]}")
    done
    ((${#missing[@]})) || return 0
    rm -rf "$tools/debs"
    mkdir -p "$tools/debs"
    (cd "$tools/debs" && apt-get download "${missing[@]}")
    local deb
    for deb in "$tools"/debs/*.deb; do
        dpkg-deb -x "$deb" "$tools"
    done
}

# debootstrap run from an unpacked package needs to be told where its scripts are.
pointDebootstrapAtItsScripts() {
    local tools=$1
    [[ $(command -v debootstrap) != "$tools"/* ]] || export DEBOOTSTRAP_DIR=$tools/usr/share/debootstrap
}

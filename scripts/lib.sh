# Shared by scripts/test and scripts/demo: install what is missing, configure, build.
# shellcheck shell=bash

PELMORA_PACKAGES=(
    build-essential cmake pkg-config
    qtbase5-dev libquazip1-qt5-dev libbz2-dev zlib1g-dev libsodium-dev libssl-dev
    xvfb xauth xcompmgr fonts-dejavu-core dbus imagemagick python3 lldb curl bzip2
    libx11-dev x11-xkb-utils xdotool fonts-liberation2
)

ensure_packages() {
    local missing=()
    for package in "${PELMORA_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
    done
    if ((${#missing[@]})); then
        echo "Installing: ${missing[*]}"
        local sudo=()
        [[ $(id -u) -ne 0 ]] && sudo=(sudo)
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}

# build_project <folder> [cmake options...]
build_project() {
    local build_dir=$1
    shift
    cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$build_dir" -j "$(nproc)"
}

# A per-user runtime directory (named mutexes live there) when the session has none.
ensure_runtime_dir() {
    if [[ -z ${XDG_RUNTIME_DIR:-} || ! -d ${XDG_RUNTIME_DIR:-} ]]; then
        XDG_RUNTIME_DIR=$(mktemp -d -t pelmora-runtime.XXXXXX)
        chmod 700 "$XDG_RUNTIME_DIR"
        export XDG_RUNTIME_DIR
    fi
}

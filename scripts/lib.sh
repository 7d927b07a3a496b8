# Shared by scripts/test, scripts/demo and scripts/fuzz: install what is missing,
# configure, build. Each step prints one line with its time; what apt, CMake and the
# compiler say goes into the log that the calling script names (phase_log), and a step
# that fails prints where that log is and its last lines.
# shellcheck shell=bash

# What it takes to build everything and to run the demo.
PELMORA_PACKAGES=(
    build-essential cmake pkg-config
    qtbase5-dev libquazip1-qt5-dev libbz2-dev zlib1g-dev libsodium-dev libssl-dev libx11-dev libzstd-dev
    xvfb xcompmgr dbus imagemagick python3
    # The login window's style sheet asks for Arial; Liberation Sans is its
    # metric-compatible stand-in, so texts fit their fixed boxes.
    fonts-dejavu-core fonts-liberation2
)
# What only the tests start: xvfb-run needs xauth; the crash-dump test reads its dump
# with lldb; the publisher's tests check its packs with bzip2; the keyboard tests switch
# layouts with setxkbmap and type with xdotool; scripts/benchmark-update uses curl.
PELMORA_TEST_PACKAGES=(xauth lldb bzip2 x11-xkb-utils xdotool curl)
# What the tests start as servers of their own, on ports of their own: tst_nginxsample
# serves docs/nginx-pelmora.conf from nginx. Installed without starting their services.
PELMORA_TEST_SERVER_PACKAGES=(nginx)
# libFuzzer and the sanitizers' runtimes come with clang (scripts/fuzz).
PELMORA_FUZZ_PACKAGES=(clang libclang-rt-dev)
# What only the benchmarks start: they serve from nginx on a port of their own;
# scripts/benchmark-chunks sets the launcher against zsync and decodes packs with zstd.
PELMORA_BENCHMARK_PACKAGES=(nginx zsync zstd)

# The log of the steps, set by the calling script before the first step.
phase_log=
# How many of the log's last lines a failed step prints.
phase_failure_lines=25

# "58 s", "2 m 10 s"
format_duration() {
    local seconds=$1
    if ((seconds >= 60)); then
        printf '%d m %d s' $((seconds / 60)) $((seconds % 60))
    else
        printf '%d s' "$seconds"
    fi
}

# start_phase_log <file>: the steps from here on write into <file>, which starts empty.
start_phase_log() {
    phase_log=$1
    mkdir -p "$(dirname "$phase_log")"
    : >"$phase_log"
}

# phase <title> <command...>: runs the command with its output in the log and prints
# "<title>… <time>". On failure it prints the log's last lines and returns the status.
phase() {
    local title=$1
    shift
    [[ -n $phase_log ]] || { echo "phase: no log set (start_phase_log)" >&2; return 2; }
    printf '%s… ' "$title"
    printf '\n== %s: %s\n' "$title" "$*" >>"$phase_log"
    local start=$SECONDS status=0
    "$@" >>"$phase_log" 2>&1 </dev/null || status=$?
    local took
    took=$(format_duration $((SECONDS - start)))
    if ((status == 0)); then
        echo "$took"
        return 0
    fi
    echo "failed after $took"
    echo "The last lines of its log, $phase_log:"
    tail -n "$phase_failure_lines" "$phase_log" | sed 's/^/    /'
    return "$status"
}

# ensure_packages [more packages...]: installs what is missing of PELMORA_PACKAGES and
# the packages named.
ensure_packages() {
    local missing=() package
    for package in "${PELMORA_PACKAGES[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
    done
    if ((${#missing[@]} == 0)); then
        echo "Packages: all present"
        return 0
    fi
    # Asks for the password, if it must, before the step's output goes to the log.
    [[ $(id -u) -eq 0 ]] || sudo -v
    phase "Installing ${#missing[@]} packages" apt_install "${missing[@]}"
}

# ensure_test_packages [more packages...]: installs what is missing of PELMORA_PACKAGES,
# PELMORA_TEST_PACKAGES and the packages named, then of PELMORA_TEST_SERVER_PACKAGES
# without starting their services (see ensure_benchmark_packages).
ensure_test_packages() {
    ensure_packages "${PELMORA_TEST_PACKAGES[@]}" "$@" &&
        without_services ensure_packages "${PELMORA_TEST_SERVER_PACKAGES[@]}"
}

# ensure_benchmark_packages: installs what is missing of PELMORA_BENCHMARK_PACKAGES
# without starting their services: Debian's nginx would otherwise start listening on
# port 80 for good, where the benchmarks want nothing but their own short-lived servers.
ensure_benchmark_packages() {
    without_services ensure_packages "${PELMORA_BENCHMARK_PACKAGES[@]}"
}

# without_services <command...>: runs the command with a policy-rc.d that refuses every
# service start (invoke-rc.d and deb-systemd-invoke ask it), unless the system already
# has a policy of its own, which is then left to decide. A subshell, so that the policy
# goes away on Ctrl-C too.
without_services() (
    policy=/usr/sbin/policy-rc.d
    sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    if [[ ! -e $policy ]]; then
        [[ $(id -u) -eq 0 ]] || sudo -v
        trap '"${sudo[@]}" rm -f "$policy"' EXIT
        printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null
        "${sudo[@]}" chmod 755 "$policy"
    fi
    "$@"
)

# apt_install <package...>: fresh package lists, then the packages (as root).
apt_install() {
    local sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q &&
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$@"
}

# configure_project <folder> [cmake options...]
configure_project() {
    local build_dir=$1
    shift
    phase "Configuring" cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}

# build_targets <folder> <title> [targets...]: builds the targets named, all without any.
# A name the build does not know fails it.
build_targets() {
    local build_dir=$1 title=$2
    shift 2
    local targets=()
    (($#)) && targets=(--target "$@")
    phase "$title" cmake --build "$build_dir" -j "$(nproc)" "${targets[@]}"
}

# A per-user runtime directory (named mutexes live there) when the session has none.
ensure_runtime_dir() {
    if [[ -z ${XDG_RUNTIME_DIR:-} || ! -d ${XDG_RUNTIME_DIR:-} ]]; then
        XDG_RUNTIME_DIR=$(mktemp -d -t pelmora-runtime.XXXXXX)
        chmod 700 "$XDG_RUNTIME_DIR"
        export XDG_RUNTIME_DIR
    fi
}

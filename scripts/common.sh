# Shared set-up steps of the two top-level commands; sourced, not run.
# Installs what is missing (Debian packages, one virtual environment per interpreter with the
# package and its Python dependencies) and leaves what is already there alone.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEBIAN_PACKAGES=(g++ libeigen3-dev liblbfgspp-dev libgtest-dev ccache)
BUILD_REQUIREMENTS=("scikit-build-core>=0.10" "pybind11>=3,<4" "cmake>=3.21" ninja)

# cmake_preset BIN PRESET [CMAKE ARGUMENTS...]: configures and builds the preset PRESET of
# CMakePresets.json with the cmake and ninja of an environment's bin directory BIN (presets need
# cmake 3.21).
cmake_preset() {
    local bin="$1" preset="$2"
    shift 2
    (
        cd "$ROOT"
        "$bin/cmake" --preset "$preset" -DCMAKE_MAKE_PROGRAM="$bin/ninja" "$@" >/dev/null
        "$bin/cmake" --build --preset "$preset"
    )
}

# ctest_preset BIN PRESET: runs the test preset PRESET with the ctest of BIN.
ctest_preset() {
    (cd "$ROOT" && "$1/ctest" --preset "$2")
}

log() { printf '==> %s (%d s)\n' "$*" "$SECONDS" >&2; }

# as_root COMMAND...: COMMAND as root (through sudo unless this already is root).
as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# ensure_debian_packages [PACKAGE...]: those packages (by default DEBIAN_PACKAGES) installed.
ensure_debian_packages() {
    local missing=()
    local package
    [ $# -gt 0 ] || set -- "${DEBIAN_PACKAGES[@]}"
    for package in "$@"; do
        dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing Debian packages: ${missing[*]}"
    as_root apt-get update -qq || return 1
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "${missing[@]}" >/dev/null
}

# ensure_check_packages: what the robustness checks add, clang with libFuzzer and its sanitizer
# runtimes, and valgrind. Debian packages the runtimes per clang version (libclang-rt-N-dev), so
# clang comes first and the runtimes of its major version after it; where no such package exists
# (Debian before clang 14) they come with clang's own dependencies.
ensure_check_packages() {
    ensure_debian_packages clang valgrind || return 1
    local major
    major="$(clang++ -dumpversion)" || return 1
    local runtime="libclang-rt-${major%%.*}-dev"
    dpkg -s "$runtime" >/dev/null 2>&1 && return 0
    # The package lists may predate clang's installation, or be missing altogether.
    apt-cache show "$runtime" >/dev/null 2>&1 || as_root apt-get update -qq || return 1
    if apt-cache show "$runtime" >/dev/null 2>&1; then
        ensure_debian_packages "$runtime"
    else
        log "no Debian package $runtime: clang's sanitizer runtimes come with clang itself"
    fi
}

# The CPython 3.9 build that pyenv keeps, or python3.9 on the PATH: the first of them that runs
# and is CPython 3.9 (a pyenv shim answers to python3.9 without one).
find_python39() {
    local candidate candidates=()
    if command -v pyenv >/dev/null 2>&1; then
        candidates+=("$(pyenv root)"/versions/3.9*/bin/python3.9)
    fi
    candidates+=("$(command -v python3.9 || true)")
    for candidate in "${candidates[@]}"; do
        [ -x "$candidate" ] && "$candidate" -c 'import platform, sys
sys.exit(platform.python_implementation() != "CPython" or sys.version_info[:2] != (3, 9))' \
            >/dev/null 2>&1 && { echo "$candidate"; return 0; }
    done
    echo "no CPython 3.9 on this machine (looked in pyenv's versions and for python3.9 on the PATH)" >&2
    return 1
}

# ensure_environment PYTHON [NAME]: a virtual environment .venv-X.Y (.venv-NAME-X.Y with a NAME)
# for that interpreter, with the build requirements (cmake and ninja among them) installed.
# Prints the environment's python.
ensure_environment() {
    local python="$1" name="${2:-}" version
    version="$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" || return 1
    local venv="$ROOT/.venv-${name:+$name-}$version"
    if [ ! -x "$venv/bin/python" ]; then
        log "creating $venv"
        "$python" -m venv "$venv" >&2 || return 1
    fi
    log "installing the build requirements for Python $version"
    "$venv/bin/python" -m pip install -q --upgrade pip >&2 || return 1
    "$venv/bin/python" -m pip install -q "${BUILD_REQUIREMENTS[@]}" >&2 || return 1
    echo "$venv/bin/python"
}

# install_package VENV_PYTHON [EXTRAS]: the package built from this tree and installed, with its
# dependencies and those EXTRAS, into the environment of VENV_PYTHON (made by ensure_environment).
install_package() {
    local python="$1" extras="${2:-}" version
    version="$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" || return 1
    log "installing the package for Python $version"
    # The build directory is kept per environment so that a second run only rebuilds what changed.
    local environment
    environment="$(basename "$(dirname "$(dirname "$python")")")"
    # shellcheck disable=SC2046
    "$python" -m pip install -q --no-build-isolation $(through_ccache) \
        -Cbuild-dir="$ROOT/build/py${environment#.venv-}" "$ROOT${extras:+[$extras]}" >&2
}

# through_ccache: the pip option that compiles through ccache, when it is installed (its cache in
# build/ccache). The native core does not depend on the interpreter, so that a build for a second
# Python version compiles only the bindings.
export CCACHE_DIR="$ROOT/build/ccache"
through_ccache() {
    command -v ccache >/dev/null 2>&1 && echo "-Ccmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache"
    return 0
}

# ensure_package PYTHON [EXTRAS]: both of the above. Prints the environment's python.
ensure_package() {
    local python
    python="$(ensure_environment "$1")" || return 1
    install_package "$python" "${2:-}" || return 1
    echo "$python"
}

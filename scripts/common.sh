# Shared set-up steps of the two top-level commands; sourced, not run.
# Installs what is missing (Debian packages, one virtual environment per interpreter with the
# package and its Python dependencies) and leaves what is already there alone.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEBIAN_PACKAGES=(g++ libeigen3-dev liblbfgspp-dev libgtest-dev)
# What the robustness checks of run_tests.sh add: clang with libFuzzer and its sanitizer runtimes,
# and valgrind.
CHECK_PACKAGES=(clang libclang-rt-14-dev valgrind)
BUILD_REQUIREMENTS=("scikit-build-core>=0.10" "pybind11>=3,<4" "cmake>=3.18" ninja)

log() { printf '==> %s (%d s)\n' "$*" "$SECONDS" >&2; }

# ensure_debian_packages [PACKAGE...]: those packages (by default DEBIAN_PACKAGES) installed.
ensure_debian_packages() {
    local missing=()
    local package
    [ $# -gt 0 ] || set -- "${DEBIAN_PACKAGES[@]}"
    for package in "$@"; do
        dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    log "installing Debian packages: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# The CPython 3.9 build that pyenv keeps, or python3.9 on the PATH.
find_python39() {
    local candidate
    if command -v pyenv >/dev/null 2>&1; then
        for candidate in "$(pyenv root)"/versions/3.9*/bin/python3.9; do
            [ -x "$candidate" ] && { echo "$candidate"; return 0; }
        done
    fi
    command -v python3.9 && return 0
    echo "CPython 3.9 not found (looked in pyenv's versions and on the PATH)" >&2
    return 1
}

# ensure_package PYTHON [EXTRAS]: a virtual environment .venv-X.Y for that interpreter, with the
# package built from this tree and installed into it. Prints the environment's python.
ensure_package() {
    local python="$1" extras="${2:-}"
    local version
    version="$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
    local venv="$ROOT/.venv-$version"
    if [ ! -x "$venv/bin/python" ]; then
        log "creating $venv"
        "$python" -m venv "$venv"
    fi
    log "installing the package for Python $version"
    "$venv/bin/python" -m pip install -q --upgrade pip >&2
    "$venv/bin/python" -m pip install -q "${BUILD_REQUIREMENTS[@]}" >&2
    # The build directory is kept per interpreter so that a second run only rebuilds what changed.
    "$venv/bin/python" -m pip install -q --no-build-isolation \
        -Cbuild-dir="$ROOT/build/py$version" "$ROOT${extras:+[$extras]}" >&2
    echo "$venv/bin/python"
}

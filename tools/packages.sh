# Debian packages the project needs, and the installer that tools/run and tools/test share.
# Sourced, not run.

KQG_BUILD_PACKAGES="cmake ninja-build g++ pkg-config binutils ccache libva-dev libvdpau-dev
  libx11-dev libxinerama-dev libxdamage-dev libxfixes-dev libvkd3d-dev"
KQG_RUN_PACKAGES="xvfb vainfo vdpauinfo"
# clang's runtimes (its sanitizers' and libFuzzer's) are only recommended by clang.
KQG_TEST_PACKAGES="libgtest-dev libgmock-dev libssl-dev zlib1g-dev util-linux xvfb clang
  libclang-rt-dev vdpauinfo vainfo ffmpeg mpv"

# kqg_install_missing <package>...: installs what is not installed yet (as root), or
# names what is missing and fails.
kqg_install_missing() {
  local missing=()
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages (run as root to install them): ${missing[*]}" >&2
    return 1
  fi
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

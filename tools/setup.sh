#!/usr/bin/env bash
# Installs what a fresh Debian x86-64 machine lacks to build and test libkzo.
# Does nothing when everything is already present.
set -euo pipefail

case "${1-}" in
  "") ;;
  -h|--help)
    cat <<'USAGE'
Usage: tools/setup.sh
Installs the Debian packages this project needs that the machine lacks (with
sudo unless run as root; adds the i386 architecture first), or says
"setup: all packages present". Then checks that the machine can build 32-bit
programs and run them in the 64-bit code segment. Stops with a message
(exit 1) when the machine is not Debian on x86-64 or fails a check.
USAGE
    exit 0 ;;
  *) echo "setup: unknown option $1 (see --help)" >&2; exit 2 ;;
esac

die() { echo "setup: $*" >&2; exit 1; }

[ -r /etc/os-release ] || die "cannot read /etc/os-release; this script needs Debian"
. /etc/os-release
[ "${ID:-}" = debian ] || [ "${ID_LIKE:-}" = debian ] || die "this machine is '${ID:-unknown}', not Debian"
[ "$(uname -m)" = x86_64 ] || die "this machine is $(uname -m), not x86-64"

# Packages: name:arch pairs, checked one by one so a complete machine is left alone.
# The versioned multilib and ARM cross packages are named on purpose: Debian's
# unversioned gcc-multilib and gcc-arm-linux-gnueabi conflict with each other.
pkgs=(
  cmake ninja-build g++ g++-12-multilib python3
  libgtest-dev:i386 libgmock-dev:i386 libbenchmark-dev:i386 libbenchmark-dev:amd64
  libmpfr-dev:i386 libgmp-dev:i386 zlib1g-dev:i386
  qemu-user gcc-12-arm-linux-gnueabi binutils
  python3-matplotlib lintian
)
# libbenchmark-dev:amd64 builds the native x86-64 reference of the sine and
# cosine benchmark; python3-matplotlib draws the pictures of tools/run-bench;
# lintian checks the Debian package that tools/package makes.

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "setup: all packages present"
fi

# The machine must run 32-bit code and let it enter the 64-bit code segment.
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
cat >"$probe_dir/probe.c" <<'C'
/* Far call into the 64-bit code segment, compute there, far return. */
int main(void) {
  unsigned r = 0;
  __asm__ volatile(
      "lcall $0x33, $1f\n\t"
      "jmp 2f\n"
      ".code64\n"
      "1:\n\t"
      "movabsq $0x1234567800000064, %%rax\n\t"
      "shlq $32, %%rax\n\t"
      "shrq $32, %%rax\n\t"
      "lret\n"
      ".code32\n"
      "2:\n\t"
      "movl %%eax, %0\n\t"
      : "=r"(r) : : "eax", "memory");
  return r == 0x64 ? 0 : 1;
}
C
gcc -m32 -O0 -no-pie -o "$probe_dir/probe" "$probe_dir/probe.c" 2>"$probe_dir/err" \
  || die "cannot build 32-bit programs: $(head -3 "$probe_dir/err")"
"$probe_dir/probe" 2>/dev/null || die "this kernel cannot run a 32-bit process in the 64-bit code segment (selector 0x33)"
exit 0

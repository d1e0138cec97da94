#!/usr/bin/env bash
# Builds the Debian package of the three programs with CPack, in a build tree
# of its own (build-deb/ unless another is given; the test build in build/
# stays as it is) with Debian's build flags (dpkg-buildflags, every hardening
# feature on: fortify, stack protector, relro, bind-now), into its package/,
# and checks it without touching the system: its control fields, its file
# list, its changelog, the hardening of its programs, the paths its manual
# pages name, an install into a throw-away root whose programs must find their
# libraries and whose kv360-card must run, and lintian when it is installed
# (any error fails). Fails, saying what is wrong, on any missing piece;
# prints the package's path last.
set -euo pipefail
build=$(realpath -m "${1:-build-deb}")
cd "$(dirname "$0")/.."
top=$PWD
name=kv360-portvue
programs=(kv360 portvue kv360-card)

fail() {
  echo "package.sh: $*" >&2
  exit 1
}

bash scripts/install-deps.sh package
# The flags Debian's own packages are built with. CMake reads no CPPFLAGS, so
# they go with the compiler's flags, as debhelper passes them; build type
# None adds nothing of CMake's own (-O2 -g come from dpkg-buildflags). The
# flags are given at each configure, so a tree made earlier takes them too.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
echo "== CXXFLAGS: $cxxflags"
echo "== LDFLAGS: $ldflags"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF -DKV_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
ninja -C "$build"
out=$build/package
rm -rf "$out"
(cd "$build" && cpack -G DEB -B "$out")
shopt -s nullglob
debs=("$out"/*.deb)
shopt -u nullglob
((${#debs[@]} == 1)) || fail "expected one .deb in $out, found ${#debs[@]}"
deb=${debs[0]}

# ---------------------------------------------------------------- control fields
echo "== dpkg-deb --info $(basename "$deb")"
dpkg-deb --info "$deb"
field() { dpkg-deb --field "$deb" "$1"; }
cpack_var() { sed -n "s/^set($1 \"\\(.*\\)\")\$/\\1/p" "$build/CPackConfig.cmake"; }
upstream=$(cpack_var CPACK_PACKAGE_VERSION)
revision=$(cpack_var CPACK_DEBIAN_PACKAGE_RELEASE)
[ -n "$upstream" ] && [ -n "$revision" ] ||
  fail "no CPACK_PACKAGE_VERSION or CPACK_DEBIAN_PACKAGE_RELEASE in $build/CPackConfig.cmake"
version=$upstream-$revision
[ "$(field Package)" = "$name" ] || fail "Package is '$(field Package)', not $name"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
  fail "Architecture is '$(field Architecture)', not $(dpkg --print-architecture)"
for f in Maintainer Section Priority Description Installed-Size; do
  [ -n "$(field "$f")" ] || fail "empty or missing control field $f"
done
[[ "$(field Maintainer)" == *"<"*"@"*">" ]] || fail "Maintainer '$(field Maintainer)' has no e-mail address"
depends=$(field Depends)
[ -n "$depends" ] || fail "empty Depends (dpkg-shlibdeps did not run?)"
has_dep() { grep -Eq "(^|, *)($1)( |,|$)" <<<"$depends"; }
has_dep 'libc6' || fail "Depends does not name libc6: $depends"
has_dep 'libtinfo6|libncursesw6' || fail "Depends names neither libtinfo6 nor libncursesw6: $depends"

# ---------------------------------------------------------------- file list
echo "== dpkg -c $(basename "$deb")"
listing=$(dpkg -c "$deb")
echo "$listing"
paths=$(awk '{print $6}' <<<"$listing")
required=()
for p in "${programs[@]}"; do
  required+=("./usr/bin/$p" "./usr/share/man/man1/$p.1.gz")
done
for page in man/*.1; do
  if [ -e "$page" ]; then required+=("./usr/share/man/man1/$(basename "$page").gz"); fi
done
doc=./usr/share/doc/$name
required+=("$doc/copyright" "$doc/changelog.Debian.gz" "$doc/README.md"
           "$doc/examples/demo.dat" "$doc/examples/PORTVUE.CFG" "$doc/examples/SECOURS1.CFG")
for p in "${required[@]}"; do
  grep -qxF "$p" <<<"$paths" || fail "$(basename "$deb") lacks $p"
done
stray=$(grep -vE '^\./(usr(/.*)?)?$' <<<"$paths" || true)
[ -z "$stray" ] || fail "paths outside /usr: $stray"
not_root=$(awk '$2 != "root/root"' <<<"$listing")
[ -z "$not_root" ] || fail "entries not owned by root/root: $not_root"
for p in "${programs[@]}"; do
  grep -Eq "^-rwxr-xr-x .* \./usr/bin/$p\$" <<<"$listing" || fail "usr/bin/$p is not mode 0755"
done

# ---------------------------------------------------------------- throw-away root
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
echo "== dpkg --root=$root -i $(basename "$deb")"
dpkg --root="$root" --log=/dev/null --force-not-root --force-depends -i "$deb"
status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' "$name")
[ "$status" = "install ok installed" ] || fail "dpkg status in the throw-away root: '$status'"

for p in "${programs[@]}"; do
  bin=$root/usr/bin/$p
  [ -x "$bin" ] || fail "usr/bin/$p not installed as an executable"
  desc=$(file -b "$bin")
  [[ "$desc" == ELF* ]] || fail "usr/bin/$p is not an ELF program: $desc"
  [[ "$desc" != *"not stripped"* ]] || fail "usr/bin/$p is not stripped: $desc"
  missing=$(ldd "$bin" | grep 'not found' || true)
  [ -z "$missing" ] || fail "usr/bin/$p lacks libraries: $missing"
done
for gz in "$root"/usr/share/man/man1/*.gz; do
  gzip -t "$gz" || fail "$(basename "$gz") is not valid gzip data"
  [[ "$(file -b "$gz")" == gzip* ]] || fail "$(basename "$gz") is not gzip data"
done
cmp -s LICENSE "$root/usr/share/doc/$name/copyright" || fail "copyright differs from LICENSE"
cmp -s README.md "$root/usr/share/doc/$name/README.md" || fail "README.md differs from the source"
for f in demo.dat PORTVUE.CFG SECOURS1.CFG; do
  cmp -s "examples/$f" "$root/usr/share/doc/$name/examples/$f" || fail "examples/$f differs from the source"
done

# ---------------------------------------------------------------- changelog
# gzip -9n as Debian compresses it: no file name (flags 0), no time stamp,
# the "slowest, best" mark (extra flags 2); its newest entry is this version.
changelog=$root/usr/share/doc/$name/changelog.Debian.gz
header=$(od -An -tx1 -N10 "$changelog" | tr -d ' \n')
[ "$header" = 1f8b0800000000000203 ] || fail "changelog.Debian.gz is not gzip -9n data (header $header)"
top_entry=$(gzip -dc "$changelog" | head -n 1)
[[ "$top_entry" == "$name ($version) "* ]] || fail "changelog's newest entry is '$top_entry', not $version"
cmp -s <(gzip -dc "$changelog") cmake/debian/changelog || fail "changelog.Debian.gz is not cmake/debian/changelog"

# ---------------------------------------------------------------- manual pages
# Every path of the package's documentation a page names is in the package.
for gz in "$root"/usr/share/man/man1/*.gz; do
  named=$(gzip -dc "$gz" | { grep -o '/usr/share/doc/[^ ]*' || true; } | sed 's/\\-/-/g; s/[.,;:)]*$//' | sort -u)
  for path in $named; do
    [[ "$path" == "/usr/share/doc/$name/"* ]] || fail "$(basename "$gz") names $path, outside the package's documentation"
    compgen -G "$root$path" >/dev/null || fail "$(basename "$gz") names $path, which the package lacks"
  done
done
for page in kv360 portvue; do
  gzip -dc "$root/usr/share/man/man1/$page.1.gz" | sed 's/\\-/-/g' | grep -q "/usr/share/doc/$name/examples/" ||
    fail "$page(1) names no installed example"
done

# ---------------------------------------------------------------- hardening
# What Debian's hardening flags leave in a program: position-independent,
# read-only relocations bound at start (relro, bind-now), the stack
# protector's and fortify's checked calls. hardening-check (devscripts), when
# it is there, is shown for information: the checks here decide, since its
# list of features follows its own release rather than dpkg-buildflags'.
for p in "${programs[@]}"; do
  bin=$root/usr/bin/$p
  elf_header=$(readelf -h "$bin")
  segments=$(readelf -lW "$bin")
  dynamic=$(readelf -dW "$bin")
  grep -Eq 'Type: +DYN' <<<"$elf_header" || fail "usr/bin/$p is not position-independent"
  grep -q GNU_RELRO <<<"$segments" || fail "usr/bin/$p has no relro segment"
  grep -Eq '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).* NOW( |$)' <<<"$dynamic" ||
    fail "usr/bin/$p is not bound at start (no BIND_NOW)"
  syms=$(readelf --dyn-syms -W "$bin")
  grep -q '__stack_chk_fail' <<<"$syms" || fail "usr/bin/$p has no stack protector"
  fortified=$(grep -Eo '__[a-z0-9_]+_chk\b' <<<"$syms" | grep -v '^__stack_chk' || true)
  [ -n "$fortified" ] ||
    fail "usr/bin/$p calls no fortified function (_FORTIFY_SOURCE not set?)"
  echo "hardening of usr/bin/$p: pie, relro, bind-now, stack protector, fortify"
done
if command -v hardening-check >/dev/null; then
  echo "== hardening-check (for information)"
  hardening-check "${programs[@]/#/$root/usr/bin/}" || true
fi

echo "== $root/usr/bin/kv360-card --help"
help_rc=0
help=$("$root/usr/bin/kv360-card" --help 2>&1) || help_rc=$?
echo "$help"
[ "$help_rc" -eq 0 ] || fail "installed kv360-card --help exited with $help_rc"
[[ "$help" == "Usage: kv360-card"* ]] || fail "installed kv360-card --help printed no usage text"

# What apt-get would do with it here: every Depends must be satisfiable.
echo "== apt-get install --simulate ./$(basename "$deb")"
apt-get install --simulate --no-download "$deb" ||
  fail "apt-get cannot install $(basename "$deb") on this machine"

if command -v lintian >/dev/null; then
  echo "== lintian"
  lintian_out=$(lintian --tag-display-limit 0 --display-info "$deb" 2>&1) || true
  echo "$lintian_out"
  ! grep -q '^E: ' <<<"$lintian_out" || fail "lintian reports errors"
else
  echo "== lintian is not installed: not run"
fi

echo "package: $deb"

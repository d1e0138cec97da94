#!/usr/bin/env bash
# Builds the Debian package of the three programs with CPack, from the build
# folder (build/ unless another is given) into its package/, and checks it
# without touching the system: its control fields, its file list, and an
# install into a throw-away root whose programs must find their libraries and
# whose kv360-card must run. Fails, saying what is wrong, on any missing
# piece; prints the package's path last.
set -euo pipefail
build=$(realpath -m "${1:-build}")
cd "$(dirname "$0")/.."
top=$PWD
name=kv360-portvue
programs=(kv360 portvue kv360-card)

fail() {
  echo "package.sh: $*" >&2
  exit 1
}

bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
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
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[ -n "$version" ] || fail "no CPACK_PACKAGE_VERSION in $build/CPackConfig.cmake"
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
required+=("./usr/share/doc/$name/copyright" "./usr/share/doc/$name/README.md"
           "./usr/share/doc/$name/examples/demo.dat")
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
  echo "== lintian (for information)"
  lintian --tag-display-limit 0 "$deb" || true
fi

echo "package: $deb"

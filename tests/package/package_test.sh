#!/usr/bin/env bash
# package_test.sh BUILD_DIR WORK_DIR VERSION
# Packs BUILD_DIR with CPack (zstd, the quickest compression), unpacks the .deb into a directory
# without root, and checks its fields, its files, both programs' -h, the manual pages and its
# Depends. WORK_DIR is removed when every check passed.
set -euo pipefail
build=$1 work=$2 version=$3
rm -rf "$work"
mkdir -p "$work"
fail() { echo "package_test: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" \
  -D CPACK_DEBIAN_COMPRESSION_TYPE=zstd >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/out/*.deb)
[ "${#debs[@]}" = 1 ] && [ -f "${debs[0]}" ] || fail "cpack made ${debs[*]}"
deb=${debs[0]}
[ "$(basename "$deb")" = "tavrin-publisher_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "package file name $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tavrin-publisher ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Maintainer)" = "tavrin-publisher developers" ] || fail "Maintainer: $(field Maintainer)"
[ -n "$(field Description)" ] || fail "no Description"

# Exactly the two programs, their manual pages and the README: no test program, no server.
want="./usr/bin/tavrin-feed
./usr/bin/tavrin-publisher
./usr/share/doc/tavrin-publisher/README.md
./usr/share/man/man1/tavrin-feed.1.gz
./usr/share/man/man1/tavrin-publisher.1.gz"
got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)
[ "$got" = "$want" ] || fail "files in the package:"$'\n'"$got"
if dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && $1 != "drwxr-xr-x"' | grep .; then
  fail "directories without mode 755"
fi

root=$work/root
dpkg-deb -x "$deb" "$root"

# Both programs run from the unpacked tree; -h prints the usage text and exits with 0.
check_help() {  # check_help PROGRAM EXPECTED-TEXT
  local out code=0
  out=$("$root/usr/bin/$1" -h 2>&1) || code=$?
  [ "$code" = 0 ] || fail "$1 -h exited with $code: $out"
  grep -q -- "$2" <<<"$out" || fail "$1 -h printed: $out"
}
check_help tavrin-publisher "-stats-interval"
check_help tavrin-feed "usage: tavrin-feed"

# The manual pages: gzip files of roff with the program's title.
for page in tavrin-publisher tavrin-feed; do
  file=$root/usr/share/man/man1/$page.1.gz
  gzip -t "$file" || fail "$file is not gzip"
  title=$(gzip -dc "$file" | head -1)
  [[ "$title" == ".TH ${page^^} 1 "* ]] || fail "$page.1 begins with: $title"
done

# Depends names exactly the packages that dpkg-shlibdeps finds for the binaries.
names() { tr ',' '\n' | sed -e 's/(.*)//' -e 's/|.*//' -e 's/[[:space:]]//g' | grep . | sort -u; }
mkdir -p "$work/shlibdeps/debian"
: >"$work/shlibdeps/debian/control"
shlibs=$(cd "$work/shlibdeps" && dpkg-shlibdeps -O "$root/usr/bin/tavrin-publisher" \
  "$root/usr/bin/tavrin-feed" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || fail "dpkg-shlibdeps found nothing"
if [ "$(field Depends | names)" != "$(names <<<"$shlibs")" ]; then
  fail "Depends: $(field Depends); dpkg-shlibdeps: $shlibs"
fi
echo "package_test: $(basename "$deb"), $(stat -c %s "$deb") bytes; Depends: $(field Depends)"
# The unpacked tree and CPack's staging copy are large with sanitizer builds; kept only on failure.
rm -rf "$work"

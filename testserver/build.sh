#!/usr/bin/env bash
# Builds or tests the Go programs of testserver/ from Debian's Go source packages only.
#
#   build.sh BUILD_DIR build OUT_DIR PROGRAM...   builds cmd/PROGRAM into OUT_DIR/PROGRAM
#   build.sh BUILD_DIR test PACKAGE...             runs `go test` on packages below testserver/
#   build.sh BUILD_DIR env                         prints the Go environment it uses
#
# Debian installs Go libraries under /usr/share/gocode/src by repository path, while their
# import paths may carry a major-version suffix (a module "example.org/lib/v3" lives in
# .../example.org/lib). This script lays out BUILD_DIR/gopath/src as a tree of symlinks named
# by module path, so that a GOPATH-mode build resolves every import offline. Nothing is ever
# downloaded: modules are off and the proxy is disabled. Go code for protocol/*.proto is made
# with protoc and Debian's protoc-gen-go on every run.
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR build OUT_DIR PROGRAM... | test PACKAGE... | env" >&2
  exit 2
fi

build_dir=$(mkdir -p "$1" && cd "$1" && pwd)
action=$2
shift 2

src_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
debian_src=${TAVRIN_GOCODE:-/usr/share/gocode/src}
gopath=$build_dir/gopath
own_path=tavrin/testserver

link() {  # link IMPORT_PATH TARGET_DIR: adds one link unless the path already resolves
  local dest=$gopath/src/$1
  if [ -e "$dest" ] || [ -L "$dest" ]; then
    return 0
  fi
  mkdir -p "$(dirname "$dest")"
  ln -s "$2" "$dest"
}

make_gopath() {
  # The layout depends only on which modules Debian installed; it is rebuilt when that changes,
  # into a fresh directory that then replaces the old one.
  local signature stamp=$gopath/layout
  signature=$(printf '%s\n' "$src_dir"; find "$debian_src" -name go.mod -not -path '*/testdata/*' | sort)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$signature" ]; then
    return 0
  fi
  local final=$gopath
  gopath=$(mktemp -d "$build_dir/gopath.XXXXXX")
  # Modules first, shortest module path first, so that a module's own link is made before any
  # nested module below it (which then resolves through the parent's link).
  local mod dir path
  while IFS= read -r mod; do
    dir=$(dirname "$mod")
    path=$(sed -n 's/^module[[:space:]]*"\{0,1\}\([^"[:space:]]*\)"\{0,1\}.*$/\1/p' "$mod" | head -1)
    [ -n "$path" ] || continue
    printf '%s\t%s\n' "$path" "$dir"
  done < <(find "$debian_src" -name go.mod -not -path '*/testdata/*') |
    awk -F'\t' '{ print length($1) "\t" $0 }' | sort -n | cut -f2- |
    while IFS=$'\t' read -r path dir; do link "$path" "$dir"; done
  # Repositories without a go.mod keep their repository path.
  local top
  for top in "$debian_src"/*/*; do
    link "${top#"$debian_src"/}" "$top"
  done
  link "$own_path" "$src_dir"
  printf '%s\n' "$signature" >"$gopath/layout"
  rm -rf "$final"
  mv "$gopath" "$final"
  gopath=$final
}

# Go code for the signalling schema, generated from protocol/*.proto into a second GOPATH
# entry (never into the source tree). The schema's go_package puts it under $own_path.
gen=$build_dir/gen
generate_schema() {
  local protos=("$src_dir"/../protocol/*.proto)
  [ -f "${protos[0]}" ] || return 0
  local tmp
  tmp=$(mktemp -d "$build_dir/gen.XXXXXX")
  mkdir -p "$tmp/src"
  protoc -I "$src_dir/.." --go_out="$tmp/src" --go_opt=paths=import "${protos[@]}"
  rm -rf "$gen"
  mv "$tmp" "$gen"
}

make_gopath
generate_schema

export GO111MODULE=off
export GOPATH=$gopath:$gen
export GOCACHE=$build_dir/gocache
export GOTMPDIR=$build_dir/gotmp
export GOPROXY=off
export GOFLAGS=
export GOENV=off
export GOTOOLCHAIN=local
export CGO_ENABLED=0
mkdir -p "$GOTMPDIR"

case $action in
  build)
    out_dir=$1
    shift
    mkdir -p "$out_dir"
    for prog in "$@"; do
      go build -o "$out_dir/$prog.tmp" "$own_path/cmd/$prog"
      mv -f "$out_dir/$prog.tmp" "$out_dir/$prog"
    done
    ;;
  test)
    pkgs=()
    for p in "$@"; do pkgs+=("$own_path/$p"); done
    go vet "${pkgs[@]}"
    go test -count=1 "${pkgs[@]}"
    ;;
  env)
    go env
    ;;
  *)
    echo "unknown action: $action" >&2
    exit 2
    ;;
esac

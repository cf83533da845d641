#!/usr/bin/env bash
# Installs a configured and built chd into a temporary prefix, then builds and runs the
# consumer projects of tests/package against it (find_package, its optional components,
# pkg-config, add_subdirectory).
#   scripts/package_test.sh <chd build dir> [shared]
# With "shared", the add_subdirectory consumer builds chd as shared libraries too.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$1"
flavour="${2:-static}"
jobs="${CHD_JOBS:-4}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

echo "-- installing $build into a temporary prefix ($flavour)"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
echo "   $(grep -c 'Installing:' "$work/install.log") files"
# The user's include path holds the chd/ folder and nothing else.
if [ "$(ls "$prefix/include")" != chd ]; then
  echo "headers outside include/chd: $(ls "$prefix/include")"; exit 1
fi

echo "-- every relative link of the installed guides names an installed file"
docdir="$(dirname "$(find "$prefix" -name README.md -path '*doc*' | head -1)")"
python3 - "$docdir" <<'PY'
import pathlib, re, sys
broken = 0
for md in pathlib.Path(sys.argv[1]).rglob("*.md"):
    # Links outside code: fenced blocks and `inline code` are left out first.
    text = re.sub(r"```.*?```", "", md.read_text(), flags=re.S)
    text = re.sub(r"`[^`\n]*`", "", text)
    for target in re.findall(r"\]\(([^)#\s]+)[^)]*\)", text):
        if "://" in target or target.startswith("mailto:"):
            continue
        if not (md.parent / target).exists():
            print(f"   {md} links to {target}, which is not installed")
            broken = 1
sys.exit(broken)
PY

echo "-- every installed header compiles on its own with only <prefix>/include on the path"
export CHD_PREFIX_INCLUDE="$prefix/include"
(cd "$prefix/include" && find chd -name '*.h' | sort) | xargs -P "$jobs" -I{} sh -c \
  'printf "#include \"%s\"\n" "$1" | c++ -std=c++17 -fsyntax-only -I"$CHD_PREFIX_INCLUDE" -x c++ - \
   || { echo "installed header $1 does not compile alone"; exit 255; }' sh {}

echo "-- find_package(chd)"
cmake -S tests/package/find_package -B "$work/find_package" -DCMAKE_PREFIX_PATH="$prefix" \
      >"$work/find_package.log" || { cat "$work/find_package.log"; exit 1; }
cmake --build "$work/find_package" -j "$jobs" >>"$work/find_package.log" \
      || { cat "$work/find_package.log"; exit 1; }
"$work/find_package/first_tool"

echo "-- find_package(chd COMPONENTS import ipc)"
cmake -S tests/package/components -B "$work/components" -DCMAKE_PREFIX_PATH="$prefix" \
      >"$work/components.log" || { cat "$work/components.log"; exit 1; }
cmake --build "$work/components" -j "$jobs" >>"$work/components.log" \
      || { cat "$work/components.log"; exit 1; }
"$work/components/components_tool" tests/import/fixtures/small.json "$work/link.sock"
"$prefix/bin/chd-import" tests/import/fixtures/small.json >/dev/null

echo "-- pkg-config chd"
libdir="$(dirname "$(find "$prefix" -name chd.pc | head -1)")"
mkdir -p "$work/pkg_config"
PKG_CONFIG_PATH="$libdir" make -s -C "$work/pkg_config" -f "$PWD/tests/package/pkg_config/Makefile" \
     first_tool
"$work/pkg_config/first_tool"

echo "-- add_subdirectory(chd)"
shared=OFF
[ "$flavour" = shared ] && shared=ON
cmake -S tests/package/subdirectory -B "$work/subdirectory" -DBUILD_SHARED_LIBS="$shared" \
      >"$work/subdirectory.log" || { cat "$work/subdirectory.log"; exit 1; }
cmake --build "$work/subdirectory" -j "$jobs" >>"$work/subdirectory.log" \
      || { cat "$work/subdirectory.log"; exit 1; }
"$work/subdirectory/first_tool"
echo "-- consumers passed ($flavour)"

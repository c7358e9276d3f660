#!/usr/bin/env bash
# Builds the libraries that the Windows (mingw-w64) build needs and Debian does not ship for mingw:
# yaml-cpp from Debian's source package and GoogleTest from Debian's `googletest` sources. Also makes
# Debian's header-only nlohmann-json findable for the cross build without pulling in /usr/include.
# Installs into $ORVANTIS_MINGW_PREFIX (default /opt/orvantis-mingw), never into the repository.
# Idempotent: a library whose stamp matches its source version is not built again.
set -euo pipefail
cd "$(dirname "$0")/.."

prefix=${ORVANTIS_MINGW_PREFIX:-/opt/orvantis-mingw}
work=${ORVANTIS_MINGW_WORK:-$prefix/src}
toolchain=$PWD/cmake/toolchain-mingw64.cmake
mkdir -p "$prefix" "$work"

stamp_ok() { [[ -f "$prefix/.stamp-$1" && "$(cat "$prefix/.stamp-$1")" == "$2" ]]; }
stamp_set() { echo "$2" >"$prefix/.stamp-$1"; }

cross_cmake() {  # cross_cmake SOURCE BUILD [ARGS...]: configure, build and install one library
  local src=$1 build=$2; shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DORVANTIS_MINGW_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$build" -j "${ORVANTIS_JOBS:-2}" >/dev/null
  cmake --install "$build" >/dev/null
}

# nlohmann-json: copy Debian's headers and give them a package config of their own.
json_version=$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)
if ! stamp_ok json "$json_version"; then
  echo "setup-mingw-libs: nlohmann-json $json_version"
  rm -rf "$prefix/include/nlohmann"
  mkdir -p "$prefix/include" "$prefix/lib/cmake/nlohmann_json"
  cp -r /usr/include/nlohmann "$prefix/include/"
  cat >"$prefix/lib/cmake/nlohmann_json/nlohmann_jsonConfig.cmake" <<'CFG'
if(NOT TARGET nlohmann_json::nlohmann_json)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  get_filename_component(_orv_json_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_orv_json_prefix}/include")
endif()
set(nlohmann_json_FOUND TRUE)
CFG
  printf 'set(PACKAGE_VERSION 3)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\n' \
    >"$prefix/lib/cmake/nlohmann_json/nlohmann_jsonConfigVersion.cmake"
  stamp_set json "$json_version"
fi

# GoogleTest from the sources that Debian's googletest package installs.
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
if ! stamp_ok gtest "$gtest_version"; then
  echo "setup-mingw-libs: googletest $gtest_version"
  rm -rf "$work/gtest-build"
  cross_cmake /usr/src/googletest "$work/gtest-build" -Dgtest_disable_pthreads=OFF
  stamp_set gtest "$gtest_version"
fi

# yaml-cpp from Debian's source package (the same version as the Linux build's libyaml-cpp-dev).
yaml_version=$(dpkg-query -W -f='${Version}' libyaml-cpp-dev)
if ! stamp_ok yaml "$yaml_version"; then
  echo "setup-mingw-libs: yaml-cpp $yaml_version"
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    # Debian's own archive, for source packages only.
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      >/etc/apt/sources.list.d/orvantis-deb-src.sources
    apt-get update -qq
  fi
  rm -rf "$work/yaml-cpp" && mkdir -p "$work/yaml-cpp"
  # _apt must be able to write the download folder, or apt warns and falls back to root.
  chown _apt "$work/yaml-cpp" 2>/dev/null || true
  (cd "$work/yaml-cpp" && apt-get source -qq --download-only "yaml-cpp=${yaml_version%+b*}" >/dev/null &&
    dpkg-source -x ./*.dsc src >/dev/null 2>&1)
  cross_cmake "$work/yaml-cpp/src" "$work/yaml-cpp/build" -DYAML_CPP_BUILD_TESTS=OFF \
    -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF -DYAML_BUILD_SHARED_LIBS=OFF
  stamp_set yaml "$yaml_version"
fi

#!/usr/bin/env bash
# Cross-builds the static Windows libraries korvo.exe links (curl with
# Schannel, libzip, GoogleTest) from Debian's sources of the versions installed
# on this machine, into a prefix outside the clone that later runs reuse.
# Prints the prefix on the last line of stdout.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
toolchain="$here/cmake/mingw-w64-posix.cmake"
triple=x86_64-w64-mingw32
sysroot=/usr/$triple
jobs="${KORVO_JOBS:-2}"

srcver() { dpkg-query -W -f='${source:Version}' "$1"; }
curl_v="$(srcver libcurl4-openssl-dev)"
zip_v="$(srcver libzip-dev)"
gtest_v="$(srcver libgtest-dev)"
gcc_v="$(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix)"
key="curl-${curl_v}_libzip-${zip_v}_gtest-${gtest_v}_gcc-${gcc_v}"
key="${key//[^A-Za-z0-9._-]/_}"
cache="${KORVO_CACHE:-$HOME/.cache/korvo}/mingw"
prefix="$cache/$key"

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
work="$(mktemp -d "$cache/work.XXXXXX")"
trap 'rm -rf "$work"' EXIT
stage="$work/prefix"

# Debian's source packages through a private deb-src list, so the machine's
# apt configuration stays as it is.
fetch_source() { # package version
  local apt="$work/apt"
  if [ ! -d "$apt" ]; then
    mkdir -p "$apt/parts" "$apt/lists/partial" "$apt/cache/archives/partial"
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      >"$apt/parts/debian-src.sources"
    apt_opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt/parts"
      -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache")
    apt-get "${apt_opts[@]}" update -qq >&2
  fi
  (cd "$work" && apt-get "${apt_opts[@]}" source -qq "$1=$2" >&2)
}

cmake_build() { # source-dir build-name extra-cmake-args...
  local src="$1" name="$2"
  shift 2
  cmake -S "$src" -B "$work/build-$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$stage" \
    -DBUILD_SHARED_LIBS=OFF "$@" >&2
  cmake --build "$work/build-$name" -j"$jobs" >&2
  cmake --install "$work/build-$name" >&2
}

zlib=(-DZLIB_LIBRARY="$sysroot/lib/libz.a" -DZLIB_INCLUDE_DIR="$sysroot/include")

echo "building the Windows libraries into $prefix" >&2
fetch_source curl "$curl_v"
cmake_build "$work/curl-${curl_v%%-*}" curl "${zlib[@]}" \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ZLIB=ON \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DBUILD_CURL_EXE=OFF \
  -DBUILD_TESTING=OFF -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DUSE_NGHTTP2=OFF \
  -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DENABLE_UNIX_SOCKETS=OFF

fetch_source libzip "$zip_v"
cmake_build "$work/libzip-${zip_v%%-*}" libzip "${zlib[@]}" \
  -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
  -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF \
  -DENABLE_LZMA=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF \
  -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF

cmake_build /usr/src/googletest googletest -Dgtest_disable_pthreads=OFF

rm -rf "$prefix"
mv "$stage" "$prefix"
touch "$prefix/.complete"
echo "$prefix"

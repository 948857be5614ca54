#!/usr/bin/env bash
# Builds the Debian package: configures a release build with the install prefix /usr in
# build/package (or $PACKAGE_BUILD) with the tests, benchmarks and fuzzers off, builds only the
# targets the package installs, and runs cpack. Debian's hardening flags come from
# dpkg-buildflags. Prints the path of the .deb on its last line.
#
#   scripts/package.sh            # then: apt-get install ./build/package/package/<name>.deb
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PACKAGE_BUILD:-$root/build/package}
jobs=${PACKAGE_JOBS:-4}

for tool in cmake ninja cpack dpkg-shlibdeps dpkg-buildflags fakeroot gzip; do
  command -v "$tool" >/dev/null || { echo "package: $tool missing; run scripts/install-deps.sh" >&2; exit 1; }
done

# The flags Debian builds its own packages with: fortified functions, stack protector, full
# RELRO and immediate binding.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
eval "$(dpkg-buildflags --export=sh)"
export CXXFLAGS="$CXXFLAGS $CPPFLAGS"

# What the package installs (the install() rules of src/ and cmake/Packaging.cmake): the two
# programs, the module with the host SDK libraries, and the compressed man pages and changelog. The
# soak and hostile-client tools and the test peers are not built; neither does cpack's install
# step build everything first (CMAKE_SKIP_INSTALL_ALL_DEPENDENCY). A target added to the install
# rules but missing here makes cpack fail on the missing file.
targets=(mukvz-host sma-sim pluginmrp MuKVZPlugins MuKVZCommon mrp_package_docs)

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  -DMRP_BUILD_TESTS=OFF -DMRP_BUILD_BENCH=OFF -DMRP_BUILD_FUZZ=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"
rm -f "$build"/package/*.deb
(cd "$build" && fakeroot cpack -G DEB --config CPackConfig.cmake >/dev/null)
deb=$(ls "$build"/package/*.deb)
echo "$deb"

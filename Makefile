# The two entry points: `make run` starts the client against the local
# stand-ins, `make test` runs every test. Both install what they need first.
.PHONY: deps build run test package windows-zip windows-installer bench clean format

deps:
	bash scripts/deps.sh
	bash scripts/page_deps.sh

build: deps
	cmake --preset dev
	cmake --build --preset dev

# Only what the run needs: the client, the stand-in service and the dev
# archives (devcore packed as the core); no test executable.
run: deps
	cmake --preset dev
	cmake --build --preset dev --target korvo devservice korvo_dev_digests
	bash scripts/run.sh

test:
	bash scripts/test.sh

# The Debian package, build/<preset>/korvo_<version>_amd64.deb. The release
# preset wants its settings: make package SETTINGS="-DKORVO_SERVICE_BASE_URL=… …";
# PRESET=dev-release packages a build against the stand-ins. Only the client
# and the package's files are built; CPack strips the binary.
PRESET ?= release
package: deps
	cmake --preset $(PRESET) $(SETTINGS)
	cmake --build --preset $(PRESET) --target korvo korvo_package_files
	cd build/$(PRESET) && cpack

# The Windows download, build/windows/korvo-<version>-windows-x64.zip (korvo.exe
# and SHA256SUMS), against the stand-ins; WINDOWS_PRESET=windows-release with SETTINGS
# for the real service.
WINDOWS_PRESET ?= windows
windows-zip: deps
	cmake --preset $(WINDOWS_PRESET) $(SETTINGS)
	cmake --build --preset $(WINDOWS_PRESET) --target package

# The Windows installer, build/windows/korvo-<version>-setup.exe (NSIS), made
# by the same target as the zip, beside it; WINDOWS_PRESET and SETTINGS as there.
windows-installer: deps
	cmake --preset $(WINDOWS_PRESET) $(SETTINGS)
	cmake --build --preset $(WINDOWS_PRESET) --target package

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build

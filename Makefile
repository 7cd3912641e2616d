# The two entry points: `make run` starts the client against the local
# stand-ins, `make test` runs every test. Both install what they need first.
.PHONY: deps build run test bench clean format

deps:
	bash scripts/deps.sh
	cd client/ui && npm ci --no-audit --no-fund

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

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf build

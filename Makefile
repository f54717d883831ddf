# Two entry points: `make run` boots the simulated camera, `make test` runs every test.
# Both first install what is missing (scripts/setup.sh) and build.
BUILD      ?= build
TEST_BUILD ?= build-asan
REL_BUILD  ?= build-rel
JOBS       ?= $(shell nproc)
RUN_ARGS   ?= --realtime
# The board's NAND: flashed from $(BUILD)/flashing.bin when missing.
NAND       ?= $(BUILD)/nand.img
BENCH_DIR  ?=

# Long randomised campaigns: `make test` runs a seeded sample of each, `make
# campaign` their full size.
CAMPAIGNS  ?= CameraZoomRun\.|CardE2E\.PowerCutsAtRandomWritesLoseNoClosedFile|FatPowerCut\.|NandPowerCutFat|AacencMatrix\.|IsoRecoverCard\.PowerCutSweep|CavlcCampaign\.|Camera[A-Za-z]*PowerCut[A-Za-z]*Run\.|AviDemuxFuzz\.

# What `make run` runs: the board program and the flashing image of its NAND.
RUN_TARGETS = camera flashing_image

.PHONY: all setup configure build build-test build-types run test campaign nand-cuts bench clean

all: build

setup:
	@./scripts/setup.sh

# cmake configures a fresh tree, and a built one again only when
# SOURCE_DATE_EPOCH changed (scripts/configure.sh); the build reruns it itself
# when a CMakeLists.txt changes or a commit moves HEAD, so an up-to-date tree
# builds nothing.
configure: setup
	@./scripts/configure.sh $(BUILD) RelWithDebInfo

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

build-test: setup
	@./scripts/configure.sh $(TEST_BUILD) Asan
	@cmake --build $(TEST_BUILD) -j $(JOBS)

# Everything in each build type (RelWithDebInfo, Asan, Release): warnings are
# errors in all three, and each optimiser level warns about different code.
build-types: build build-test
	@./scripts/configure.sh $(REL_BUILD) Release
	@cmake --build $(REL_BUILD) -j $(JOBS)

# Builds only what it runs (the tests and benchmarks are `make build`'s).
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	./scripts/run.sh $(BUILD) $(NAND) $(RUN_ARGS)

test: build-test
	@./scripts/run_tests.sh $(TEST_BUILD) $(JOBS)

campaign: build-test
	cd $(TEST_BUILD) && LUMORA_CAMPAIGN=1 ctest --output-on-failure -j $(JOBS) -R '$(CAMPAIGNS)'

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; ./$$b $(BENCH_DIR); done

# The NAND power-cut campaign at its full size (the suite runs a seeded sample).
nand-cuts: build-test
	cd $(TEST_BUILD) && NAND_CUTS_ALL=1 ./storage/storage_tests --gtest_filter='NandPowerCut.*:NvdPowerCut.*:*NandPowerCutFat*'

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(REL_BUILD)

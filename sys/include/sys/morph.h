// Load-and-run: replaces the running firmware by an image read from a file.
#pragma once

#include <cstdint>

#define MORPH_IMAGE_PATH "D:\\lumora_release.bin"
#define MORPH_LOAD_ADDR 0xc0100000u
#define MORPH_TRAMPOLINE_SIZE 64u

// Reads the file (8-bit path) and jumps to it at dest; returns only on a
// failure, with the system as it was. On the host the jump ends the run
// with a reset whose detail names the image and its entry address.
void morph(const char* path, std::uint32_t dest);

// The position-independent copy routine placed after the image: ARM code,
// r0 = source, r1 = destination, r2 = end of the source; copies 32-byte
// blocks while the source is below the end, then branches to the
// destination.
extern const std::uint32_t morph_trampoline[MORPH_TRAMPOLINE_SIZE / 4];

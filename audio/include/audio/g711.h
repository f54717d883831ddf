// G.711 companding (A-law and mu-law, 8 bits a sample) and the frames of
// the G.711 codec row: the law is the codec type's low nibble (0 mu-law,
// 1 A-law), samples interleaved one byte each, mono keeps the left.
#pragma once

#include <cstdint>

#define G711_LAW_MU 0
#define G711_LAW_A 1

std::uint8_t g711_alaw_encode(std::int16_t pcm);
std::int16_t g711_alaw_decode(std::uint8_t code);
std::uint8_t g711_ulaw_encode(std::int16_t pcm);
std::int16_t g711_ulaw_decode(std::uint8_t code);

// n frames of 32-bit words (left in the low half) into channels x n bytes;
// the bytes written.
std::uint32_t g711_encode_frame(int law, const std::uint8_t* words, std::uint32_t n, int channels, std::uint8_t* out);
// Up to n frames of channels bytes into 32-bit words (mono on both
// channels); the frames decoded (as many as the bytes hold).
std::uint32_t g711_decode_frame(int law, const std::uint8_t* in, std::uint32_t bytes, std::uint32_t n, int channels,
                                std::uint8_t* words);

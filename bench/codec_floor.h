// The codec libraries read directly, without the decoding layer between.
#pragma once

#include <cstdint>

// Decodes `total` bytes of 16-bit output from the start of the file at path (.mp3 through
// libmpg123, .ogg through libvorbisfile, anything else through libsndfile), in reads of
// `chunk` bytes, starting over at the end; the seconds it took, -1 on failure.
double CodecLinearDecode(const char* path, uint64_t total, uint64_t chunk, uint64_t* decoded);

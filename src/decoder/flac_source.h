// What the FLAC backend tells the content sniffer.
#pragma once

#include <cstdint>

class SourceFile;

// Whether a FLAC frame header, its checksum right, starts at `at`: a stream cut at a
// frame has no "fLaC" and no metadata in front of it.
bool FlacFrameHeaderAt(const SourceFile& file, int64_t at);

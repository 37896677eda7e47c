// The MPEG backend's test seams.
#pragma once

#include <cstdint>

class SourceFile;

// A name from mpg123_decoders() ("generic", ...), for every MPEG stream opened after the
// call; nullptr, the default, leaves the choice to libmpg123 (the fastest this processor
// runs). Tests use it to check exactness on each decoder; the program never calls it.
void SetMpegDecoderForTesting(const char* name);

// Whether an MPEG stream of `file` from `start` on decodes in fixed blocks, each from a
// fresh decoder, as it does where frames are broken or ask for more than they hold. Such
// a stream's seeks are exact by construction, so tests of the phase rule check that their
// files are not decoded so.
bool MpegDecodesInBlocksForTesting(const SourceFile& file, int64_t start);

// The MPEG backend's test seam: which of libmpg123's decoders the streams use.
#pragma once

// A name from mpg123_decoders() ("generic", ...), for every MPEG stream opened after the
// call; nullptr, the default, leaves the choice to libmpg123 (the fastest this processor
// runs). Tests use it to check exactness on each decoder; the program never calls it.
void SetMpegDecoderForTesting(const char* name);

// libavformat, libavcodec and libavutil, loaded the first time an AAC or ALAC file is
// opened. Linked in, they and the hundred-odd libraries they pull in (video codecs,
// network and hardware layers) cost every start of both programs about 50 ms and 25 MB,
// whatever the file; loaded on demand, only those who open such files pay.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

// The calls the AAC and ALAC backend makes, under their own names.
struct LavcCalls {
#define JO_LAVC_CALL(name) decltype(&::name) name;
#include "decoder/lavc_calls.inc"
#undef JO_LAVC_CALL
};

// The calls, or nullptr when one of the libraries or one of its calls can't be loaded.
// Loaded once, on the first call, whatever thread makes it.
const LavcCalls* LavcLibrary();

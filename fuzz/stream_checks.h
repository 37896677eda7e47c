// The promises an open stream keeps, checked against a decode from its start.
#pragma once

#include "decoder/bass.h"
#include "fuzz_input.h"

#include <vector>

// A refused open left a code that says why.
void CheckRefusal();

// Decodes the stream from the start, then follows the plan: each step seeks and reads,
// and what it reads must be what the decode from the start holds there, to within
// `mpegTolerance` for MPEG streams.
void CheckStream(HSTREAM stream, const std::vector<PlanStep>& plan, int mpegTolerance);

// How far MPEG samples after a seek may be from the decode from the start, for a stream
// whose decoders read the given bytes (MpegStreamAsDecodedForTesting): 0, but
// kBrokenFrameTolerance where mpg123 gives up on a frame of them partway (its layer III
// data or scale factors run past the bits the granule has, a layer I or II frame's
// allocations need more than the frame holds). It then stops synthesising that frame, so
// its synthesis filter moves on fewer steps than the frame has, and the rounding of every
// later sum follows that phase; a fresh decoder started after such a frame can't know of
// it without decoding everything before. mpg123 tells of it only in its diagnostics, on
// standard error, which are read here. The same where mpg123 alone decodes other than
// the stream's `frames` from the bytes: its diagnostics are then not about what the
// stream decodes.
// How far off that makes a sample depends on how large the sums' terms are, and damaged
// frames make them large: mostly 1, but a kept input
// (stream-mpeg-read-after-a-seek-past-broken-frames-four-off) is 4 off with the decoder
// mpg123 picks here and 8 with its generic one. Twice that is allowed, so that a fault of
// another kind (a frame decoded from the wrong data is off by thousands) still shows.
// Not enough for every such input: see fuzz/open-findings/.
const int kBrokenFrameTolerance = 16;
int MpegSeekTolerance(const uint8_t* bytes, size_t size, uint64_t frames);

int OpenDescriptorCount();

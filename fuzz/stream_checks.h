// The promises an open stream keeps, checked against a decode from its start.
#pragma once

#include "decoder/bass.h"
#include "fuzz_input.h"

#include <vector>

// Bytes per frame of a stream's output.
uint64_t FrameBytesOf(const BASS_CHANNELINFO& info);

// A refused open left a code that says why.
void CheckRefusal();

// Decodes the stream from the start, then follows the plan: each step seeks and reads,
// and what it reads must be what the decode from the start holds there.
void CheckStream(HSTREAM stream, const std::vector<PlanStep>& plan);
// The plan's steps alone, against the decode CheckStream made last: for a second stream
// of the same file.
void CheckSeeks(HSTREAM stream, const std::vector<PlanStep>& plan);

int OpenDescriptorCount();

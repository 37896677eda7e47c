// A decoder of the test's own: its version and initialisation answers are set by the
// test, its one stream is silence of a set length, and it notes what the run saw.
#pragma once

#include "decoder/bass.h"

#include <string>
#include <vector>

struct FakeDecoder {
  DWORD version = BASS_VERSION;
  bool initSucceeds = true;
  int errorCode = BASS_OK;
  QWORD length = 176400 * 4;
  std::vector<std::string> calls;  // "Init(1)", "SetConfig(1,0)", "Free", ...
  std::vector<bool> goEnabledAtRead;  // the GO button's state at every read
};

extern FakeDecoder fakeDecoder;

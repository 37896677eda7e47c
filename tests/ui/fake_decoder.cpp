// A decoder of the test's own: its version and initialisation answers are set by the
// test, its one stream is silence of a set length, and it notes what the run saw.
#include "fake_decoder.h"

#include "platform/win_api.h"
#include "ui/report_error.h"
#include "ui/resource_ids.h"

#include <algorithm>
#include <cstring>

// Stands in for the decoder library by defining its functions over one shared object, fakeDecoder,
// which a test fills in before the run and reads afterwards. Opening a stream rewinds the
// file-wide position, reads move it forward, and the length in fakeDecoder decides where the audio
// ends.
FakeDecoder fakeDecoder;

static QWORD position = 0;
static const HSTREAM kStream = 7;

DWORD BASS_GetVersion(void) { return fakeDecoder.version; }

BOOL BASS_Init(int device, DWORD, DWORD, HWND, const void*) {
  fakeDecoder.calls.push_back("Init(" + std::to_string(device) + ")");
  // Kept in step with the answer, so that a caller asking for the error after a failed start gets
  // the device error.
  fakeDecoder.errorCode = fakeDecoder.initSucceeds ? BASS_OK : BASS_ERROR_DEVICE;
  return fakeDecoder.initSucceeds;
}

BOOL BASS_SetConfig(DWORD option, DWORD value) {
  fakeDecoder.calls.push_back("SetConfig(" + std::to_string(option) + "," + std::to_string(value) + ")");
  return TRUE;
}

BOOL BASS_Free(void) {
  fakeDecoder.calls.push_back("Free");
  return TRUE;
}

HSTREAM BASS_StreamCreateFile(BOOL, const void*, DWORD, DWORD, DWORD) {
  position = 0;
  return kStream;
}

BOOL BASS_StreamFree(HSTREAM) { return TRUE; }
QWORD BASS_StreamGetLength(HSTREAM) { return fakeDecoder.length; }

BOOL BASS_ChannelGetInfo(DWORD, BASS_CHANNELINFO* info) {
  *info = {44100, 2, BASS_STREAM_DECODE, BASS_CTYPE_STREAM_SNDFILE, 16};
  return TRUE;
}

BOOL BASS_ChannelSetPosition(DWORD, QWORD pos) {
  // Rounded down to a whole frame of 16-bit stereo, 4 bytes: 1003 becomes 1000.
  position = pos - pos % 4;
  return TRUE;
}

QWORD BASS_ChannelGetPosition(DWORD) { return position; }

DWORD BASS_ChannelGetData(DWORD, void* buffer, DWORD length) {
  // Noted before the end check, so a read that finds no more data is recorded too.
  fakeDecoder.goEnabledAtRead.push_back(IsWindowEnabled(GetDlgItem(MainDialogWindow, IDC_GO)) != 0);
  // At the end the answer is -1 as a DWORD, the error value, and not a count of 0.
  if (position >= fakeDecoder.length) return static_cast<DWORD>(-1);
  const DWORD n = static_cast<DWORD>(std::min<QWORD>(length - length % 4, fakeDecoder.length - position));
  memset(buffer, 0, n);
  position += n;
  return n;
}

int BASS_ErrorGetCode(void) { return fakeDecoder.errorCode; }
const char* BASS_ErrorText(int code) {
  return code == BASS_ERROR_DEVICE ? "No such device (the fake's words)." : "Another code (the fake's words).";
}
BOOL BASS_StreamGetFileIdentity(HSTREAM, QWORD*, QWORD*) { return FALSE; }

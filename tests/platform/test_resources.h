// The test executable's own resources: a small dialog that has one of every control the
// layer builds, templates it must refuse, and icons.
#pragma once

#include "platform/win_api.h"

enum TestResource {
  kTestDialog = 500,
  kUnknownClassDialog = 501,
  kCheckBoxDialog = 502,
  kMultiLineDialog = 503,
  kTestIcon = 7,
  kBrokenIcon = 8,
};

// Control ids in the test dialog.
enum TestControl {
  kTextEdit = 10,
  kNumberEdit = 11,
  kFirstButton = 20,
  kNoTabButton = 21,
  kDisabledButton = 22,
  kLastButton = 23,
  kRadioA1 = 30,
  kRadioA2 = 31,
  kRadioB1 = 32,
  kRadioB2 = 33,
  kLabel = 40,
  kGroupBox = 41,
  kProgress = 50,
};

extern const DialogItemTemplate kTestItems[];
extern const int kTestItemCount;
extern const DialogTemplate kTestDialogTemplate;

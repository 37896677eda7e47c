// The front end's entry points: the dialog handler and the two commands it hands on.
#pragma once

#include "platform/win_api.h"

INT_PTR CALLBACK MainDialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Fills InitialFolder and prepares the open-file dialog record; once, at initialisation.
void PrepareSourceSelection();

// The browse command: choose a file and open it as the source.
void SelectSource();

// The GO command: read the fields, validate them and run the slicing.
void RunCommand();

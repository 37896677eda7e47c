// Resources of the platform test executable (the program's own live in src/res).
#include "test_resources.h"

namespace {

// Defines static tables for one working dialog, three dialogs with a single unsupported item each,
// and a good and a broken icon, all gathered in g_moduleResources. The tables refer to each other
// by pointer with the count given beside it, so an array and its count must change together.
const DWORD kChild = WS_CHILD | WS_VISIBLE;

// 4 by 3 pixels, 2 colours, 1 character a pixel: a red 2 by 2 square at the top left, the rest
// transparent.
const char* const kTestIconXpm[] = {
    "4 3 2 1",
    "r c #FF0000",
    ". c None",
    "rr..",
    "rr..",
    "....",
};

const char* const kBrokenIconXpm[] = {"this is not XPM"};

const IconResource kIcons[] = {{kTestIcon, kTestIconXpm}, {kBrokenIcon, kBrokenIconXpm}};

// One item to a dialog, so a refusal can only be due to that item.
const DialogItemTemplate kUnknownClassItems[] = {{"COMBOBOX", "", 10, kChild | WS_TABSTOP, 5, 5, 50, 14}};
const DialogItemTemplate kCheckBoxItems[] = {{"BUTTON", "tick", 10, kChild | 0x0003L, 5, 5, 50, 10}};
const DialogItemTemplate kMultiLineItems[] = {{"EDIT", "", 10, kChild | 0x0004L, 5, 5, 50, 30}};

const DWORD kDialogStyle =
    WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_VISIBLE | DS_SETFONT | DS_CENTER;

const DialogTemplate kBadDialogs[] = {
    {kUnknownClassDialog, "bad", "MS Sans Serif", 8, kDialogStyle, 0, 0, 100, 50, kUnknownClassItems, 1},
    {kCheckBoxDialog, "bad", "MS Sans Serif", 8, kDialogStyle, 0, 0, 100, 50, kCheckBoxItems, 1},
    {kMultiLineDialog, "bad", "MS Sans Serif", 8, kDialogStyle, 0, 0, 100, 50, kMultiLineItems, 1},
};

}  // namespace

// Order matters: WS_GROUP on the group box starts the run holding a1 and a2, and on the label the
// run holding b1 and b2. Moving an item across these borders changes which radio buttons exclude
// each other.
const DialogItemTemplate kTestItems[] = {
    {"EDIT", "", kTextEdit, kChild | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 7, 7, 100, 14},
    {"EDIT", "", kNumberEdit, kChild | WS_BORDER | WS_TABSTOP | ES_NUMBER, 7, 25, 40, 14},
    {"BUTTON", "first", kFirstButton, kChild | WS_TABSTOP | BS_PUSHBUTTON, 115, 7, 50, 14},
    {"BUTTON", "?", kNoTabButton, kChild | BS_PUSHBUTTON, 170, 7, 15, 14},
    {"BUTTON", "A", kGroupBox, kChild | BS_GROUPBOX | WS_GROUP, 5, 45, 80, 40},
    {"BUTTON", "a1", kRadioA1, kChild | BS_AUTORADIOBUTTON, 10, 55, 30, 10},
    {"BUTTON", "a2", kRadioA2, kChild | BS_AUTORADIOBUTTON, 10, 68, 30, 10},
    {"STATIC", "label:", kLabel, kChild | SS_LEFT | WS_GROUP, 90, 47, 40, 8},
    {"BUTTON", "b1", kRadioB1, kChild | BS_AUTORADIOBUTTON | BS_FLAT, 90, 58, 30, 10},
    {"BUTTON", "b2", kRadioB2, kChild | BS_AUTORADIOBUTTON | BS_FLAT, 90, 71, 30, 10},
    {"BUTTON", "off", kDisabledButton, kChild | WS_TABSTOP | WS_DISABLED | BS_PUSHBUTTON, 115, 25, 50, 14},
    {PROGRESS_CLASSA, "bar", kProgress, kChild | WS_BORDER, 7, 90, 150, 10},
    {"BUTTON", "last", kLastButton, kChild | WS_TABSTOP | BS_PUSHBUTTON, 135, 45, 50, 14},
};
// Computed here because the header declares the array without its size.
const int kTestItemCount = static_cast<int>(sizeof kTestItems / sizeof kTestItems[0]);

const DialogTemplate kTestDialogTemplate = {kTestDialog, "layer test", "MS Sans Serif", 8, kDialogStyle,
                                            10, 10, 190, 105, kTestItems, kTestItemCount};

namespace {

const DialogTemplate kDialogs[] = {kTestDialogTemplate, kBadDialogs[0], kBadDialogs[1], kBadDialogs[2]};

}  // namespace

// The 4 and the 2 are the lengths of kDialogs and kIcons, and need changing by hand when an entry
// is added.
const ModuleResources g_moduleResources = {kDialogs, 4, kIcons, 2};

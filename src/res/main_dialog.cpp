// The main dialog's template (resource 1000) and the module's resource table.
#include "platform/win_api.h"
#include "ui/resource_ids.h"
#include "version.h"

// Nested constant tables describe the main window: control rows feed one dialog record, and
// g_moduleResources bundles that record with the icon. Nothing here runs; WinMain asks for the
// dialog by IDD_MAIN, and the handlers reach controls by the ids in the rows. Labels and frames
// share IDC_STATIC, so they can't be told apart by id.
extern const IconResource kMainIcon;

namespace {

const DWORD kChild = WS_CHILD | WS_VISIBLE;
const DWORD kGroupBox = kChild | BS_GROUPBOX | BS_FLAT;
const DWORD kRadio = kChild | BS_AUTORADIOBUTTON | BS_FLAT;
const DWORD kEdit = kChild | WS_BORDER | WS_TABSTOP | ES_LEFT | ES_AUTOHSCROLL;
const DWORD kButton = kChild | WS_TABSTOP | BS_PUSHBUTTON;
// WS_GROUP on the labels also ends the radio group before them, which keeps song/slices apart from
// random/continuous.
const DWORD kLabel = kChild | SS_LEFT | WS_GROUP;

// Row order matters: a Win32 group runs from one WS_GROUP row to the next, whatever frame is drawn
// around it.
const DialogItemTemplate kMainItems[] = {
    {"BUTTON", "Input", IDC_STATIC, kGroupBox, 5, 0, 311, 37},
    {"BUTTON", "Setup", IDC_STATIC, kGroupBox | WS_GROUP, 5, 40, 45, 46},
    {"EDIT", "", IDC_SOURCE_PATH, kEdit, 10, 15, 220, 14},
    {"BUTTON", "browse", IDC_BROWSE, kButton, 235, 15, 55, 14},
    {"BUTTON", "song", IDC_MODE_SONG, kRadio, 15, 70, 31, 10},
    {"BUTTON", "slices", IDC_MODE_SLICES, kRadio, 15, 55, 33, 10},
    {"EDIT", "", IDC_SLICE_COUNT, kEdit | ES_NUMBER, 163, 50, 40, 14},
    {"STATIC", "No of slices:", IDC_STATIC, kLabel, 120, 52, 40, 8},
    {"BUTTON", "GO", IDC_GO, kButton | WS_DISABLED, 240, 100, 76, 30},
    {"EDIT", "", IDC_BASE_NAME, kEdit, 70, 100, 166, 14},
    {"STATIC", "base/song name:", IDC_STATIC, kLabel, 5, 103, 56, 8},
    {PROGRESS_CLASSA, "Progress1", IDC_PROGRESS, kChild | WS_BORDER, 5, 120, 230, 10},
    {"BUTTON", "random", IDC_ORDER_RANDOM, kRadio, 60, 55, 39, 10},
    {"BUTTON", "continuous", IDC_ORDER_CONTINUOUS, kRadio, 60, 70, 50, 10},
    {"BUTTON", "Order", IDC_STATIC, kGroupBox | WS_GROUP, 55, 40, 55, 46},
    {"BUTTON", "Slices", IDC_STATIC, kGroupBox, 115, 40, 200, 46},
    {"BUTTON", "?", IDC_ABOUT, kChild | BS_PUSHBUTTON, 295, 15, 15, 14},
    {"EDIT", "", IDC_MIN_MS, kEdit | ES_NUMBER, 270, 50, 40, 14},
    {"EDIT", "", IDC_MAX_MS, kEdit | ES_NUMBER, 270, 67, 40, 14},
    {"STATIC", "min. size [ms] :", IDC_STATIC, kLabel, 220, 52, 46, 8},
    {"STATIC", "max. size [ms] :", IDC_STATIC, kLabel, 218, 69, 48, 8},
};

// Sizes are dialog units, which scale with the font: GO ends at 240 + 76 = 316 of 322.
const DialogTemplate kDialogs[] = {
    {IDD_MAIN, kProgramTitle, "MS Sans Serif", 8,
     WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_VISIBLE | DS_SETFONT | DS_CENTER,
     100, 100, 322, 135, kMainItems, static_cast<int>(sizeof kMainItems / sizeof kMainItems[0])},
};

}  // namespace

// The dialog count is a literal, so a second kDialogs entry needs it raised; the item count
// follows its array.
const ModuleResources g_moduleResources = {kDialogs, 1, &kMainIcon, 1};

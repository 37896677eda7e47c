// Identifiers of the main dialog, its controls and the icon, shared with the template.
#pragma once

#define IDD_MAIN 1000
#define IDI_MAIN 101

#define IDC_SOURCE_PATH 1000
#define IDC_BROWSE 1001
#define IDC_MODE_SONG 1002
#define IDC_MODE_SLICES 1003
#define IDC_SLICE_COUNT 1004
#define IDC_GO 1006
#define IDC_BASE_NAME 1007
#define IDC_PROGRESS 1008
#define IDC_ORDER_RANDOM 1009
#define IDC_ORDER_CONTINUOUS 1010
#define IDC_ABOUT 1011
#define IDC_MIN_MS 1014
#define IDC_MAX_MS 1015
#define IDC_STATIC (-1)

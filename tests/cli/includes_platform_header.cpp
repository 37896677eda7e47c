// A source of the command-line program that includes one of the dialog's platform
// headers (PLATFORM_HEADER): it must not build, since the CLI links no Qt.
#include PLATFORM_HEADER

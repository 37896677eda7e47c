// Builds a dialog window and its controls from a template.
#pragma once

#include "platform/win_api.h"

#include <QFont>
#include <QString>

class Dialog;
class QWidget;

// The template's font, or the system's default font at the template's size when the
// named one isn't installed (Windows' "MS Sans Serif" never is here).
QFont DialogFont(const DialogTemplate& dialog);

// Null, with the reason in `error`, for a template with something the layer can't build.
// The dialog is neither shown nor initialized yet.
Dialog* BuildDialog(const DialogTemplate& dialog, QWidget* owner, DLGPROC proc, QString* error);

// How the layer says that a call was given something it can't do: one line on stderr.
#pragma once

#include <QString>

void ReportLayerError(const QString& message);

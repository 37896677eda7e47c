// Layer errors go through Qt's message handler, so tests can catch them.
#include "platform/layer_errors.h"

#include <QDebug>

void ReportLayerError(const QString& message) { qWarning().noquote() << "jade otter:" << message; }

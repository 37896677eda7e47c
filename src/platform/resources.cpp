// Resource lookup by identifier; icons are XPM text made into Qt icons.
#include "platform/resources.h"

#include "platform/layer_errors.h"

#include <QMap>
#include <QPixmap>

#include <vector>

namespace {

// Handles are positions counted from 1, so none is null, and they stay valid when the vector
// grows. Entries must not be removed or reordered, or handles already given out would mean other
// icons.
struct IconTable {
  QMap<int, HICON> byId;
  std::vector<QIcon> icons;  // handle n is icons[n - 1]
};

IconTable& Icons() {
  static IconTable table;
  return table;
}

// Writes *id only when it returns true.
bool ResourceId(LPCSTR name, int* id) {
  if (!IS_INTRESOURCE(name)) return false;  // the program names resources by number only
  *id = static_cast<int>(reinterpret_cast<UINT_PTR>(name));
  return true;
}

}  // namespace

// The result points into g_moduleResources, so the caller must not free it. The first template
// with a matching number wins.
const DialogTemplate* FindDialogTemplate(LPCSTR name) {
  int id;
  if (!ResourceId(name, &id)) return nullptr;
  for (int i = 0; i < g_moduleResources.dialogCount; ++i) {
    if (g_moduleResources.dialogs[i].resourceId == id) return &g_moduleResources.dialogs[i];
  }
  return nullptr;
}

HICON LoadIconResource(LPCSTR name) {
  int id;
  if (!ResourceId(name, &id)) {
    ReportLayerError(QStringLiteral("LoadIconA: icons are named by number only"));
    return nullptr;
  }
  IconTable& table = Icons();
  // A second load of the same icon gives the same handle. Failed loads aren't stored, so each new
  // attempt reports the error again.
  if (table.byId.contains(id)) return table.byId.value(id);
  for (int i = 0; i < g_moduleResources.iconCount; ++i) {
    const IconResource& resource = g_moduleResources.icons[i];
    if (resource.resourceId != id) continue;
    const QPixmap pixmap(resource.xpm);
    if (pixmap.isNull()) {
      ReportLayerError(QStringLiteral("LoadIconA: icon %1 is not readable XPM").arg(id));
      return nullptr;
    }
    table.icons.emplace_back(pixmap);
    // The size is taken after the icon is added, so the first icon gets handle 1.
    const HICON handle = reinterpret_cast<HICON>(static_cast<uintptr_t>(table.icons.size()));
    table.byId.insert(id, handle);
    return handle;
  }
  ReportLayerError(QStringLiteral("LoadIconA: there is no icon %1").arg(id));
  return nullptr;
}

QIcon IconFromHandle(HICON icon) {
  const uintptr_t n = reinterpret_cast<uintptr_t>(icon);
  const IconTable& table = Icons();
  return n >= 1 && n <= table.icons.size() ? table.icons[n - 1] : QIcon();
}

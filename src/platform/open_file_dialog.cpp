// GetOpenFileNameA over QFileDialog: the record's filters, folder and index in, the
// chosen path, its offsets and the filter in use out.
#include "platform/busy_painter.h"
#include "platform/layer_errors.h"
#include "platform/test_seams.h"
#include "platform/window_object.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QPointer>

#include <cstring>

namespace {

// While this holds a function, GetOpenFileNameA calls it instead of RunFileDialog. The checks
// before it and the writing back of the answer are shared by both paths.
std::function<OpenFileAnswer(const OpenFileRequest&)> g_script;

// Any other bit is reported by GetOpenFileNameA, but the call goes on. RunFileDialog doesn't look
// at the flags at all.
const DWORD kKnownFlags = OFN_EXPLORER | OFN_HIDEREADONLY;

// "Description\0patterns\0...\0\0"; a description without patterns is dropped, as Windows drops it.
std::vector<std::pair<std::string, std::string>> ParseFilters(LPCSTR list) {
  std::vector<std::pair<std::string, std::string>> filters;
  if (!list) return filters;
  // Each round takes two NUL-terminated strings, and an empty description ends the list:
  // "Text\0*.txt\0\0" gives the one pair {"Text", "*.txt"}. The list must end in that extra NUL,
  // or the loop reads on past it.
  for (const char* at = list; *at;) {
    std::string description = at;
    at += description.size() + 1;
    // The list ended after a description. Going on would take the final NUL for an empty pattern
    // string and step beyond the list.
    if (!*at) break;
    std::string patterns = at;
    at += patterns.size() + 1;
    filters.emplace_back(std::move(description), std::move(patterns));
  }
  return filters;
}

// Qt reads a filter's patterns from the parentheses at its end, separated by spaces.
QString QtNameFilter(const std::pair<std::string, std::string>& filter) {
  QStringList patterns;
  // Windows separates patterns with semicolons: "Text" with "*.txt; *.*" becomes "Text (*.txt *)".
  for (const QString& pattern : QString::fromLocal8Bit(filter.second.c_str()).split(u';', Qt::SkipEmptyParts)) {
    const QString trimmed = pattern.trimmed();
    // "*.*" is every file to Windows, but only names with a dot to Qt.
    if (!trimmed.isEmpty()) patterns << (trimmed == QLatin1String("*.*") ? QStringLiteral("*") : trimmed);
  }
  // A pattern string such as ";" leaves nothing, so the filter shows every file.
  if (patterns.isEmpty()) patterns << QStringLiteral("*");
  return QString::fromLocal8Bit(filter.first.c_str()) + QStringLiteral(" (") + patterns.join(u' ') + u')';
}

// Which filter Qt reports as selected: it gives the whole filter, or only the
// description when it hides the patterns.
int FilterIndex(const std::vector<std::pair<std::string, std::string>>& filters, const QStringList& nameFilters,
                const QString& selected) {
  // nameFilters[i] must be made from filters[i], as RunFileDialog does, since one index serves
  // both lists. Of two filters with the same text the first one wins; -1 makes the caller keep the
  // index it asked for.
  for (int i = 0; i < nameFilters.size(); ++i) {
    if (selected == nameFilters.at(i) ||
        selected == QString::fromLocal8Bit(filters[static_cast<size_t>(i)].first.c_str()).trimmed()) {
      return i;
    }
  }
  return -1;
}

// Reads lpstrFile without a null check, so it may run only after GetOpenFileNameA has checked the
// buffer and its size.
OpenFileRequest MakeRequest(const OPENFILENAMEA& ofn) {
  OpenFileRequest request;
  request.initialDir = ofn.lpstrInitialDir && *ofn.lpstrInitialDir ? std::string(ofn.lpstrInitialDir)
                                                                     : QFile::encodeName(QDir::currentPath()).toStdString();
  request.filters = ParseFilters(ofn.lpstrFilter);
  // The index counts from 1, and 0 means that there are no filters. With three filters, both 0 and
  // 4 become 1, which keeps the lookup in RunFileDialog within its list.
  request.filterIndex = request.filters.empty() ? 0
                        : ofn.nFilterIndex >= 1 && ofn.nFilterIndex <= request.filters.size() ? ofn.nFilterIndex
                                                                                               : 1;
  request.owner = ofn.hwndOwner;
  request.flags = ofn.Flags;
  // strnlen stops at the buffer's end, even if the caller left no NUL in it.
  request.initialFile = std::string(ofn.lpstrFile, strnlen(ofn.lpstrFile, ofn.nMaxFile));
  return request;
}

// Shows the dialog and waits in a local event loop, so the caller gets its answer as from a plain
// blocking call.
OpenFileAnswer RunFileDialog(const OpenFileRequest& request, QWidget* owner, const QString& title) {
  QStringList nameFilters;
  for (const auto& filter : request.filters) nameFilters << QtNameFilter(filter);

  // The owner is the dialog's parent and may be deleted while the loop runs, taking the dialog
  // with it. The QPointer then turns null, which is tested before the result is read.
  QPointer<QFileDialog> dialog = new QFileDialog(owner, title);
  // Set after construction: Qt would otherwise start in the folder it remembers.
  dialog->setDirectory(QFile::decodeName(request.initialDir.c_str()));
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  // Any name goes, existing or not: the program checks the file itself.
  dialog->setFileMode(QFileDialog::AnyFile);
  // HideNameFilterDetails is the reason why FilterIndex also accepts a bare description.
  dialog->setOptions(QFileDialog::HideNameFilterDetails | QFileDialog::DontConfirmOverwrite |
                     QFileDialog::DontResolveSymlinks);
  if (!nameFilters.isEmpty()) {
    dialog->setNameFilters(nameFilters);
    // From the record's count from 1 to Qt's count from 0. The filters have to be set before one
    // can be selected.
    dialog->selectNameFilter(nameFilters.at(static_cast<int>(request.filterIndex) - 1));
  }
  if (!request.initialFile.empty()) dialog->selectFile(QFile::decodeName(request.initialFile.c_str()));
  dialog->setWindowModality(owner ? Qt::WindowModal : Qt::NonModal);

  DropInputMadeWhileBusy();
  QEventLoop loop;
  // Two ways out of the loop: the user answers, or the dialog is destroyed first. Without the
  // second the call would never return.
  QObject::connect(dialog, &QDialog::finished, &loop, &QEventLoop::quit);
  QObject::connect(dialog, &QObject::destroyed, &loop, &QEventLoop::quit);
  dialog->show();
  loop.exec();

  // The answer when the user cancels or the dialog is gone: not accepted, with the filter index
  // unchanged.
  OpenFileAnswer answer{false, std::string(), request.filterIndex};
  if (dialog && dialog->result() == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) {
    answer.accepted = true;
    answer.path = QFile::encodeName(dialog->selectedFiles().first()).toStdString();
    const int index = FilterIndex(request.filters, nameFilters, dialog->selectedNameFilter());
    if (index >= 0) answer.filterIndex = static_cast<DWORD>(index + 1);
  }
  delete dialog;
  return answer;
}

// Offsets into the path as Windows gives them: the name's start, and the extension's
// start (the terminating NUL without an extension, 0 when the name ends in a dot).
void SetOffsets(OPENFILENAMEA* ofn, const std::string& path) {
  // For "/home/a.b/x.txt" the last slash is at 9 and the last dot at 11, so the name starts at 10
  // and the extension at 12.
  const size_t slash = path.rfind('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  ofn->nFileOffset = static_cast<WORD>(name);
  // A dot before the name belongs to a folder: "/a.b/c" has no extension, and the offset is its
  // length, 6.
  if (dot == std::string::npos || dot < name) {
    ofn->nFileExtension = static_cast<WORD>(path.size());
  } else if (dot + 1 == path.size()) {
    ofn->nFileExtension = 0;
  } else {
    ofn->nFileExtension = static_cast<WORD>(dot + 1);
  }
}

}  // namespace

void TestSeam_ScriptOpenFileDialog(std::function<OpenFileAnswer(const OpenFileRequest&)> script) {
  g_script = std::move(script);
}

// Checks the record, turns it into a request, gets an answer from the script or the dialog, then
// writes the result back. Nothing in the record is changed on the paths that return FALSE.
BOOL WINAPI GetOpenFileNameA(LPOPENFILENAMEA lpofn) {
  if (!lpofn || !lpofn->lpstrFile || lpofn->nMaxFile == 0) {
    ReportLayerError(QStringLiteral("GetOpenFileNameA: needs a record with a file buffer (lpstrFile, nMaxFile)"));
    return FALSE;
  }
  // A null owner is allowed; only a handle that isn't null and isn't registered is refused.
  WindowObject* owner = WindowObject::fromHandle(lpofn->hwndOwner);
  if (lpofn->hwndOwner && !owner) {
    ReportLayerError(QStringLiteral("GetOpenFileNameA: the owner handle is not a window"));
    return FALSE;
  }
  if (lpofn->Flags & ~kKnownFlags) {
    ReportLayerError(QStringLiteral("GetOpenFileNameA: flags 0x%1 are not supported and have no effect")
                         .arg(lpofn->Flags & ~kKnownFlags, 0, 16));
  }
  const QString title = lpofn->lpstrTitle ? QString::fromLocal8Bit(lpofn->lpstrTitle) : QStringLiteral("Open");

  // A script shows no widgets, so it can run without a QApplication.
  if (!g_script && !qobject_cast<QApplication*>(QCoreApplication::instance())) {
    ReportLayerError(QStringLiteral("GetOpenFileNameA: the dialog needs the QApplication that main() makes"));
    return FALSE;
  }
  const OpenFileRequest request = MakeRequest(*lpofn);
  const OpenFileAnswer answer =
      g_script ? g_script(request) : RunFileDialog(request, owner ? owner->widget()->window() : nullptr, title);
  if (!answer.accepted) return FALSE;

  std::string path = answer.path;
  if (lpofn->lpstrDefExt && *lpofn->lpstrDefExt) {
    // The search for a dot starts after the last slash, so with "txt" the path "/a.b/c" becomes
    // "/a.b/c.txt". A name with a dot anywhere, even "c.", stays as it is.
    const size_t name = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    if (path.find('.', name) == std::string::npos) path += std::string(".") + lpofn->lpstrDefExt;
  }
  // Tested after the default extension is added, and counted in bytes with the NUL: a buffer of
  // 260 takes a path of at most 259.
  if (path.size() + 1 > lpofn->nMaxFile) {
    // Windows would fail quietly here; the user deserves to know why nothing happened.
    const QString text = QStringLiteral("This path is too long (%1 characters; at most %2 fit):\n%3")
                             .arg(path.size())
                             .arg(lpofn->nMaxFile - 1)
                             .arg(QFile::decodeName(path.c_str()));
    MessageBoxA(lpofn->hwndOwner, text.toLocal8Bit().constData(), title.toLocal8Bit().constData(), MB_OK);
    return FALSE;
  }
  std::memcpy(lpofn->lpstrFile, path.c_str(), path.size() + 1);
  SetOffsets(lpofn, path);
  if (lpofn->lpstrFileTitle && lpofn->nMaxFileTitle > 0) {
    // Uses the offset that SetOffsets has just stored, so it must come after that call.
    const std::string name = path.substr(lpofn->nFileOffset);
    // Leaves room for the NUL: with nMaxFileTitle 5, "notes.txt" is stored as "note".
    const size_t count = std::min<size_t>(name.size(), lpofn->nMaxFileTitle - 1);
    std::memcpy(lpofn->lpstrFileTitle, name.c_str(), count);
    lpofn->lpstrFileTitle[count] = '\0';
  }
  // Without filters the request's index is a placeholder 0, so the caller's value is left alone.
  if (!request.filters.empty()) lpofn->nFilterIndex = answer.filterIndex;
  return TRUE;
}

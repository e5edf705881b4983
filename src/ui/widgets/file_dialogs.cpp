/*
 * Asks the operator for a path and moves whole files between disk and memory. A request goes
 * through fileDialogs() to the installed implementation; the platform one passes both kinds of
 * request to choose(), which opens a dialog and suspends until it ends. The only shared state is
 * the process-wide pointer behind installed(), filled on first use or by installFileDialogs(). The
 * read and write helpers are independent of the dialogs and report failure by throwing Failure.
 */
#include "ui/widgets/file_dialogs.h"

#include "common/failures.h"
#include "ui/widgets/overlay_dialog.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>

namespace talvero {

namespace {

// Null means that nothing is installed, and the next fileDialogs() call then makes the platform
// implementation.
std::unique_ptr<FileDialogs>& installed() {
    static std::unique_ptr<FileDialogs> dialogs;
    return dialogs;
}

// One dialog, opened window-modal on `parent` and awaited; the chosen path or nothing.
QCoro::Task<std::optional<QString>> choose(QWidget* parent, const QString& title,
                                           QFileDialog::AcceptMode mode,
                                           const QStringList& nameFilters,
                                           const QString& suggestedName) {
    // `parent` owns the dialog and may be destroyed while the coroutine is suspended; the QPointer
    // then turns null instead of dangling.
    QPointer<QFileDialog> dialog = new QFileDialog(parent, title);
    // The dialog has to survive its own closing, because the selection is read from it after the
    // await.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    dialog->setAcceptMode(mode);
    dialog->setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile
                                                        : QFileDialog::AnyFile);
    if (!nameFilters.isEmpty())
        dialog->setNameFilters(nameFilters);
    if (!suggestedName.isEmpty())
        dialog->selectFile(suggestedName);
    dialog->open();
    const std::optional<int> code = co_await awaitDialog(dialog);
    // No code means that the dialog was destroyed before it finished, so nothing is left to read
    // or delete.
    if (!code || !dialog)
        co_return std::nullopt;
    const QStringList files = dialog->selectedFiles();
    dialog->deleteLater();
    if (*code != QDialog::Accepted || files.isEmpty() || files.first().isEmpty())
        co_return std::nullopt;
    co_return files.first();
}

} // namespace

QCoro::Task<std::optional<QString>> PlatformFileDialogs::openFile(QWidget* parent,
                                                                  OpenFileRequest request) {
    // `request` is held by value in this coroutine's frame, so the references choose() takes stay
    // valid until it finishes.
    co_return co_await choose(parent, request.title, QFileDialog::AcceptOpen, request.nameFilters,
                              QString());
}

QCoro::Task<std::optional<QString>> PlatformFileDialogs::saveFile(QWidget* parent,
                                                                  SaveFileRequest request) {
    co_return co_await choose(parent, request.title, QFileDialog::AcceptSave, request.nameFilters,
                              request.suggestedName);
}

FileDialogs& fileDialogs() {
    auto& dialogs = installed();
    if (!dialogs)
        dialogs = std::make_unique<PlatformFileDialogs>();
    return *dialogs;
}

// The caller becomes the owner of the replaced implementation; references obtained earlier from
// fileDialogs() are valid only as long as it is kept.
std::unique_ptr<FileDialogs> installFileDialogs(std::unique_ptr<FileDialogs> dialogs) {
    std::unique_ptr<FileDialogs> previous = std::move(installed());
    installed() = std::move(dialogs);
    return previous;
}

QByteArray readChosenFile(const QString& path, qint64 limit, const QString& tooLarge) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Failure(QStringLiteral("Файл не открыт: ") + file.errorString());
    // The size as the open file reports it, before a single byte is read; a
    // file that grows meanwhile is caught by reading one byte past the limit.
    if (file.size() > limit)
        throw Failure(tooLarge);
    // With a limit of 100, a file that has grown to 150 bytes yields 101 here and fails below,
    // while one of exactly 100 passes.
    QByteArray bytes = file.read(limit + 1);
    // A failed read can return an empty array just as an empty file does; only the error state
    // tells them apart.
    if (file.error() != QFileDevice::NoError)
        throw Failure(QStringLiteral("Файл не прочитан: ") + file.errorString());
    if (bytes.size() > limit)
        throw Failure(tooLarge);
    return bytes;
}

void writeChosenFile(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    // The steps run in order and stop at the first failure. The target is replaced only by
    // commit(); without it the temporary file is discarded.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw Failure(QStringLiteral("Файл не сохранён: ") + file.errorString());
}

} // namespace talvero

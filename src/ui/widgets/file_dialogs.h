#pragma once
// Choosing files: the one way the client asks the operator for a file to open
// or a place to save one. The product uses the platform's native dialog
// (opened with open() and awaited, never exec()); tests install their own
// implementation that answers without a window manager.
//
// The dialogs only choose a path. Reading and writing stay with the caller,
// which knows how large its file may be: readChosenFile() checks the size
// before it reads, writeChosenFile() replaces the file whole or not at all.
//
// UI thread only. The installed implementation is process-wide, as the
// platform's own dialogs are.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class QWidget;

namespace talvero {

struct OpenFileRequest {
    QString title;
    QStringList nameFilters; // as QFileDialog takes them: "Сертификаты (*.pem *.crt)"
};

struct SaveFileRequest {
    QString title;
    QString suggestedName; // the file name offered in the dialog
    QStringList nameFilters;
};

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    // The chosen existing file, or nothing when the operator cancelled or
    // `parent` went away meanwhile.
    virtual QCoro::Task<std::optional<QString>> openFile(QWidget* parent, OpenFileRequest request) = 0;
    // The chosen path to write, or nothing.
    virtual QCoro::Task<std::optional<QString>> saveFile(QWidget* parent, SaveFileRequest request) = 0;
};

// The platform's native open and save dialogs.
class PlatformFileDialogs : public FileDialogs {
public:
    QCoro::Task<std::optional<QString>> openFile(QWidget* parent, OpenFileRequest request) override;
    QCoro::Task<std::optional<QString>> saveFile(QWidget* parent, SaveFileRequest request) override;
};

// The implementation in use; the platform's until another is installed.
FileDialogs& fileDialogs();
// Installs `dialogs` (nullptr: the platform's again) and returns the one it replaces.
std::unique_ptr<FileDialogs> installFileDialogs(std::unique_ptr<FileDialogs> dialogs);

// Reads the file at `path` whole when it holds at most `limit` bytes. The size
// is checked before anything is read: a larger file fails with `tooLarge`;
// a file that cannot be opened or read fails with the system's reason.
QByteArray readChosenFile(const QString& path, qint64 limit, const QString& tooLarge);
// Writes `bytes` to `path` through a temporary file, so that a failed write
// leaves the previous file as it was; fails with the system's reason.
void writeChosenFile(const QString& path, const QByteArray& bytes);

} // namespace talvero

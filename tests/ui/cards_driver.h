#pragma once
// Driving the administration cards as an operator does: find the dialog that
// is open, fill its fields, press its buttons; choose files without a window
// manager; and read back what the stand-in station saw.

#include "common/json.h"
#include "services/console.h"
#include "support/station_sim_fixture.h"
#include "ui/widgets/file_dialogs.h"
#include "ui/widgets/form_dialog.h"
#include "ui/widgets/overlay_dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <deque>

// QCOMPARE for JSON values, shown as compact JSON when they differ.
#define QCOMPARE_JSON(actual, expected)                                                            \
    QCOMPARE(QString::fromUtf8(::talvero::dumpJson(actual)),                                       \
             QString::fromUtf8(::talvero::dumpJson(expected)))
#define QTRY_COMPARE_JSON(actual, expected)                                                        \
    QTRY_COMPARE(QString::fromUtf8(::talvero::dumpJson(actual)),                                   \
                 QString::fromUtf8(::talvero::dumpJson(expected)))

namespace talvero::testing {

// The dialog that is the active modal widget now, once there is one of type
// Dialog (nullptr after `limit`).
template <typename Dialog = OverlayDialog>
Dialog* openDialog(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    Dialog* found = nullptr;
    waitUntil(
        [&] {
            found = qobject_cast<Dialog*>(QApplication::activeModalWidget());
            return found && found->isVisible();
        },
        limit);
    return found;
}

inline bool noDialog() {
    return QApplication::activeModalWidget() == nullptr;
}

// The button under `root` with exactly this text that the operator can see.
inline QPushButton* buttonNamed(QWidget* root, const QString& text) {
    for (QPushButton* button : root->findChildren<QPushButton*>())
        if (button->text() == text && button->isVisibleTo(root->window()))
            return button;
    return nullptr;
}

// A press with the pointer in the middle of the button; a disabled or hidden
// button ignores it, as it would ignore the operator.
inline void press(QAbstractButton* button) {
    QVERIFY2(button, "no such button");
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
}

// Types into a form field as the keyboard would, after emptying it.
inline void typeInto(QWidget* field, const QString& text) {
    QVERIFY2(field, "no such field");
    field->setFocus();
    if (auto* line = qobject_cast<QLineEdit*>(field)) {
        line->selectAll();
        QTest::keyClick(line, Qt::Key_Backspace);
        // Key clicks know ASCII only; other letters come as the input method commits them.
        bool ascii = true;
        for (const QChar c : text)
            ascii = ascii && c.unicode() < 0x80;
        if (ascii) {
            QTest::keyClicks(line, text);
        } else {
            QInputMethodEvent commit;
            commit.setCommitString(text);
            QApplication::sendEvent(line, &commit);
        }
    } else if (auto* block = qobject_cast<QPlainTextEdit*>(field)) {
        block->selectAll();
        QTest::keyClick(block, Qt::Key_Backspace);
        // Typed key by key, a JSON text of some length takes seconds; the
        // paste of the operator is as good here.
        block->insertPlainText(text);
    }
}

// The text a form field holds.
inline QString fieldText(QWidget* field) {
    if (auto* line = qobject_cast<QLineEdit*>(field))
        return line->text();
    if (auto* block = qobject_cast<QPlainTextEdit*>(field))
        return block->toPlainText();
    return QString();
}

// Waits for the form `title`, changes the named fields and presses "Применить";
// the form, for reading more of it, or nullptr.
inline FormDialog* answerForm(const QString& title, const QList<QPair<QString, QString>>& values) {
    auto* dialog = openDialog<FormDialog>();
    if (!dialog || dialog->title() != title) {
        qWarning("expected the form %s, found %s", qPrintable(title),
                 dialog ? qPrintable(dialog->title()) : "none");
        return nullptr;
    }
    for (const auto& [label, text] : values)
        typeInto(dialog->field(label), text);
    QTest::mouseClick(dialog->applyButton(), Qt::LeftButton);
    return dialog;
}

inline bool cancelForm(const QString& title) {
    auto* dialog = openDialog<FormDialog>();
    if (!dialog || dialog->title() != title)
        return false;
    QTest::mouseClick(dialog->cancelButton(), Qt::LeftButton);
    return true;
}

inline QString visibleText(QLabel* label) {
    return label && label->isVisibleTo(label->window()) ? label->text() : QString();
}

// The stand-in's own account of what it received, and its test controls.
class SimRecord {
public:
    explicit SimRecord(const StationSim& sim) : url_(sim.httpUrl()) {}

    Json stats() { return finish(probe_.requestAt(url_, QStringLiteral("/sim/stats"), std::nullopt, false)); }
    // POST requests the stand-in received on `path` so far.
    int posts(const char* path) {
        const Json all = stats()["posts"];
        const auto it = all.find(path);
        return it == all.end() ? 0 : it->get<int>();
    }
    QString bridgePasswordDigest() { return qstr(stats()["bridge_password_sha256"].get<std::string>()); }
    // Members merged into every later /state document (null removes one).
    void setState(const Json& overrides) { post("/sim/state", overrides); }
    // Members merged into the server's own tunnel status.
    void setTunnel(const Json& members) { post("/sim/vpn", members); }

private:
    void post(const char* path, const Json& body) {
        finish(probe_.requestAt(url_, QString::fromLatin1(path), body, false));
    }
    QString url_;
    ServerConsole probe_;
};

// File dialogs that answer from a script: each open or save takes the next
// answer (a path, or nothing for a cancelled dialog) and keeps the request.
class ScriptedFileDialogs : public FileDialogs {
public:
    std::deque<std::optional<QString>> answers;
    QList<OpenFileRequest> opened;
    QList<SaveFileRequest> saved;

    QCoro::Task<std::optional<QString>> openFile(QWidget*, OpenFileRequest request) override {
        opened.append(request);
        co_return next();
    }
    QCoro::Task<std::optional<QString>> saveFile(QWidget*, SaveFileRequest request) override {
        saved.append(request);
        co_return next();
    }

private:
    std::optional<QString> next() {
        if (answers.empty())
            return std::nullopt;
        std::optional<QString> answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

} // namespace talvero::testing

#pragma once
// Driving the administration cards, beyond what admin_driver.h gives: forms
// answered by their captions (single- and multi-line fields), files chosen
// without a window manager, JSON compared readably, and the stand-in's test
// controls for the tunnel and the bridge password.

#include "admin_driver.h"

#include "ui/admin/administration.h"
#include "ui/widgets/file_dialogs.h"
#include "ui/widgets/form_dialog.h"

#include <deque>

// QCOMPARE for JSON values, shown as compact JSON when they differ.
#define QCOMPARE_JSON(actual, expected)                                                            \
    QCOMPARE(QString::fromUtf8(::talvero::dumpJson(actual)),                                       \
             QString::fromUtf8(::talvero::dumpJson(expected)))
#define QTRY_COMPARE_JSON(actual, expected)                                                        \
    QTRY_COMPARE(QString::fromUtf8(::talvero::dumpJson(actual)),                                   \
                 QString::fromUtf8(::talvero::dumpJson(expected)))

namespace talvero::testing {

// The second-level permission for `api`'s session, as a confirmed unlock gives it.
inline void unlockSecond(ServerConsole& api, const QString& second) {
    finish(api.action("/unlock", Json{{"username", "admin"}, {"password", utf8(second)}}));
}

// Presses the button labelled `label` on `page`; it must be there and enabled.
inline void pressUsable(QWidget* page, const QString& label) {
    QPushButton* button = buttonNamed(page, label);
    QVERIFY2(button, qPrintable("no button " + label));
    QVERIFY2(button->isEnabled(), qPrintable("disabled: " + label));
    press(button);
}

// Waits (at most 20 s) for the page's running action to end; its message line.
inline QString actionMessage(Administration* page) {
    waitUntil([&] { return !page->busy(); }, std::chrono::seconds(20));
    return page->message();
}

// Types into a form field, single- or multi-line, after emptying it.
inline void enterText(QWidget* field, const QString& text) {
    QVERIFY2(field, "no such field");
    if (auto* line = qobject_cast<QLineEdit*>(field)) {
        typeInto(line, text);
    } else if (auto* block = qobject_cast<QPlainTextEdit*>(field)) {
        block->setFocus();
        block->selectAll();
        QTest::keyClick(block, Qt::Key_Backspace);
        // Typed key by key, a JSON text of some length takes seconds; the
        // operator's paste is as good here.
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
// the form, or nullptr when another one (or none) came.
inline FormDialog* answerForm(const QString& title, const QList<QPair<QString, QString>>& values) {
    auto* dialog = openDialog<FormDialog>();
    if (!dialog || dialog->title() != title) {
        qWarning("expected the form %s, found %s", qPrintable(title),
                 dialog ? qPrintable(dialog->title()) : "none");
        return nullptr;
    }
    for (const auto& [label, text] : values)
        enterText(dialog->field(label), text);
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

// The stand-in's test controls used by the cards' tests.
class CardsRecord : public SimRecord {
public:
    explicit CardsRecord(const StationSim& sim) : SimRecord(sim), url_(sim.httpUrl()) {}

    // SHA-256 of the stored bridge password, "" when none.
    QString bridgePasswordDigest() { return qstr(stats()["bridge_password_sha256"].get<std::string>()); }
    // Members merged into the server's own tunnel status.
    void setTunnel(const Json& members) {
        finish(probe_.requestAt(url_, QStringLiteral("/sim/vpn"), members, false));
    }

private:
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

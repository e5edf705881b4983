#pragma once
// Driving the administration page as an operator does: find the dialog that
// is open, fill its fields, press its buttons; and reading back what the
// stand-in station saw.

#include "common/json.h"
#include "services/console.h"
#include "services/preferences.h"
#include "support/station_sim_fixture.h"
#include "ui/shell/dashboard.h"
#include "ui/widgets/overlay_dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QUrl>
#include <chrono>
#include <memory>

namespace talvero::testing {

// Gives the stand-in its second password through a session of its own.
// The page host on the administration page at 1280x800, its API client pointed
// at `sim`; signed in with `firstPassword` when `signIn`.
inline std::unique_ptr<Dashboard> openAdminPage(const StationSim& sim, bool signIn,
                                                const QString& firstPassword) {
    Preferences preferences;
    preferences.setServerUrl(sim.httpUrl());
    preferences.sync();
    auto dashboard = std::make_unique<Dashboard>(3, std::nullopt, false);
    dashboard->resize(1280, 800);
    dashboard->show();
    if (!QTest::qWaitForWindowExposed(dashboard.get()) || !waitUntil([&] {
            return !dashboard->console()->clientId().isEmpty() &&
                   dashboard->console()->managementUrl() == sim.httpUrl();
        }))
        qFatal("the page host did not start");
    if (signIn)
        finish(dashboard->console()->login(sim.httpUrl(), "admin", firstPassword));
    return dashboard;
}

inline void setSecondPassword(const QString& url, const QString& first, const QString& second) {
    ServerConsole admin;
    admin.setClientId("00000000000000000000000000000000");
    finish(admin.login(url, "admin", first));
    finish(admin.action("/setup-secondary",
                        Json{{"admin_password", utf8(first)}, {"password", utf8(second)}}));
    admin.dispose();
}

// The dialog that is the active modal widget now, once there is one of type
// Dialog and it has the keyboard (nullptr after `limit`).
template <typename Dialog = OverlayDialog>
Dialog* openDialog(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    Dialog* found = nullptr;
    waitUntil(
        [&] {
            found = qobject_cast<Dialog*>(QApplication::activeModalWidget());
            return found && found->isVisible() &&
                   QGuiApplication::focusWindow() == found->windowHandle();
        },
        limit);
    return found && found->isVisible() ? found : nullptr;
}

inline bool noDialog() {
    return QApplication::activeModalWidget() == nullptr;
}

// The visible button of `root` with exactly this text.
inline QPushButton* buttonNamed(QWidget* root, const QString& text) {
    for (QPushButton* button : root->findChildren<QPushButton*>())
        if (button->text() == text && button->isVisibleTo(root->window()))
            return button;
    return nullptr;
}

// The field of a dialog by its caption (its accessible name).
template <typename Field = QLineEdit> Field* fieldNamed(QWidget* dialog, const QString& caption) {
    for (Field* field : dialog->findChildren<Field*>())
        if (field->accessibleName() == caption)
            return field;
    return nullptr;
}

// A press with the pointer in the middle of the button; a disabled or hidden
// button ignores it, as it would ignore the operator.
inline void press(QAbstractButton* button) {
    QVERIFY2(button, "no such button");
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
}

// Types into a field as the keyboard would, after emptying it.
inline void typeInto(QLineEdit* field, const QString& text) {
    QVERIFY2(field, "no such field");
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    // Key by key; a character outside ASCII (Cyrillic, a surrogate pair) goes
    // as the text of a key the keyboard has no name for.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.unicode() >= 0x20 && c.unicode() < 0x7F) {
            QTest::keyClick(field, char(c.unicode()));
            continue;
        }
        const qsizetype length = c.isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, text.mid(i, length),
                            Qt::NoModifier);
        i += length - 1;
    }
}

inline QString visibleText(QLabel* label) {
    return label && label->isVisibleTo(label->window()) ? label->text() : QString();
}

// The stand-in's own account of what it received.
class SimRecord {
public:
    explicit SimRecord(const StationSim& sim) : url_(sim.httpUrl()) {}

    Json stats(const QString& token = QString()) {
        QString path = QStringLiteral("/sim/stats");
        if (!token.isEmpty())
            path += QStringLiteral("?token=") + token;
        return finish(probe_.requestAt(url_, path, std::nullopt, false));
    }
    // POST requests the stand-in received on `path` so far.
    int posts(const char* path) {
        const Json all = stats()["posts"];
        const auto it = all.find(path);
        return it == all.end() ? 0 : it->get<int>();
    }
    // Members merged into every later /state document (null removes one).
    void setState(const Json& overrides) {
        QVERIFY(finish(probe_.requestAt(url_, QStringLiteral("/sim/state"), overrides, false))
                    .is_object());
    }
    void expireSessions() {
        finish(probe_.requestAt(url_, QStringLiteral("/sim/expire"), Json::object(), false));
    }
    void delayState(int ms) {
        finish(probe_.requestAt(url_, QStringLiteral("/sim/options"), Json{{"state_delay_ms", ms}},
                                false));
    }

private:
    QString url_;
    ServerConsole probe_;
};

} // namespace talvero::testing

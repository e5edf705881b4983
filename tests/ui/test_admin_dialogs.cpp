// The generic form dialog, the plan dialog and the configuration draft, driven
// as the operator drives them: the open dialog is found, filled and pressed.

#include "common/failures.h"
#include "services/console.h"
#include "services/dashboard_link.h"
#include "ui/admin/administration.h"
#include "ui/widgets/form_dialog.h"
#include "ui/widgets/plan_dialog.h"

#include "admin_driver.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

namespace {

// Runs `task` in the background and records its value once it ends.
template <typename T> struct Pending {
    // A separate flag is needed because the value alone can't tell "not finished" from
    // "cancelled": a Pending<bool> holds false in both cases, and a Pending over an optional is
    // empty in both. Wait for done before reading value.
    bool done = false;
    T value{};
    // The lambda captures nothing and takes the task and the Pending pointer as parameters,
    // because coroutine parameters are copied into the coroutine frame and outlive the temporary
    // lambda. The frame writes through self, so the Pending must stay alive until the task has
    // ended.
    void start(QCoro::Task<T> task) {
        [](QCoro::Task<T> inner, Pending* self) -> QCoro::Task<> {
            self->value = co_await std::move(inner);
            // Set after the value is stored, so a test that sees done can read the finished
            // result.
            self->done = true;
        }(std::move(task), this);
    }
};

// Finds the labels by object name at any depth and returns their texts in child order, so
// comparing with a list checks the order too. Hidden labels would be counted as well.
QStringList shownLines(QWidget* dialog, const char* name) {
    QStringList lines;
    for (QLabel* label : dialog->findChildren<QLabel*>(name))
        lines << label->text();
    return lines;
}

} // namespace

// Qt Test runs the private slots as tests, and a slot named with the suffix _data supplies the
// rows for its namesake. The window is rebuilt around every run, so a dialog left open by one row
// can't be found by the next.
class TestAdminDialogs : public QObject {
    Q_OBJECT

    std::unique_ptr<QWidget> window_;

private slots:
    void init() {
        window_ = std::make_unique<QWidget>();
        window_->resize(1280, 800);
        window_->show();
        // Mouse and key events are sent to dialogs over this window, so wait until it is on
        // screen.
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    }
    // Also fine after the row that destroys the window itself: resetting an empty unique_ptr does
    // nothing.
    void cleanup() { window_.reset(); }

    void applyReturnsEveryLabelInOrder() {
        Pending<std::optional<FormResult>> form;
        form.start(askForm(window_.get(), "Мост ГЭС → облако",
                           {{"Адрес", "cloud.example"},
                            {"Порт", "8883"},
                            {"Пароль моста", {}},
                            {"Правила JSON", "[]"}},
                           {"Пустой пароль сохраняет прежний.", {"Пароль моста"}}));
        auto* dialog = openDialog<FormDialog>();
        QVERIFY(dialog);
        QCOMPARE(dialog->title(), QString("Мост ГЭС → облако"));
        QCOMPARE(dialog->findChild<QLabel*>("form-note")->text(),
                 QString("Пустой пароль сохраняет прежний."));
        // One field of the four is edited, so the result must mix typed text with untouched
        // initial values.
        typeInto(fieldNamed(dialog, "Порт"), "1883");
        press(dialog->applyButton());
        QTRY_VERIFY(form.done);
        // Tests the optional, not its contents. Apply must yield a result, and the lines below
        // dereference it.
        QVERIFY(form.value);
        QCOMPARE(form.value->labels(),
                 QStringList({"Адрес", "Порт", "Пароль моста", "Правила JSON"}));
        QCOMPARE(form.value->value("Адрес"), QString("cloud.example")); // untouched
        QCOMPARE(form.value->value("Порт"), QString("1883"));
        QCOMPARE(form.value->value("Пароль моста"), QString()); // absent initial: empty
        QCOMPARE(form.value->value("Правила JSON"), QString("[]"));
    }

    // The label picks the editor: "JSON" in it or the advanced options title calls for a
    // multi-line block, unless the label is in the secret set. The row "JSON but secret" has both
    // properties and expects a single masked line.
    void fieldKinds_data() {
        QTest::addColumn<QString>("label");
        QTest::addColumn<bool>("secret");
        QTest::addColumn<bool>("multiline");
        QTest::newRow("JSON") << "ACL JSON" << false << true;
        QTest::newRow("advanced options") << "Расширенные параметры" << false << true;
        QTest::newRow("JSON but secret") << "ACL JSON" << true << false;
        QTest::newRow("plain") << "Адрес MQTT" << false << false;
        QTest::newRow("secret") << "Второй пароль" << true << false;
    }
    void fieldKinds() {
        QFETCH(QString, label);
        QFETCH(bool, secret);
        QFETCH(bool, multiline);
        FormOptions options;
        if (secret)
            options.secret.insert(label);
        // Built directly rather than through askForm, since no answer is awaited here. It is a
        // local with window_ as parent, so it is destroyed first and removes itself from the
        // parent's children.
        FormDialog dialog(window_.get(), "Форма", {{label, "x"}}, options);
        QWidget* field = dialog.field(label);
        QVERIFY(field);
        if (multiline) {
            auto* block = qobject_cast<QPlainTextEdit*>(field);
            QVERIFY(block);
            // Room for eight lines, not one.
            QVERIFY(block->height() >= 8 * block->fontMetrics().lineSpacing());
        } else {
            auto* line = qobject_cast<QLineEdit*>(field);
            QVERIFY(line);
            // Compared with the flag in both directions: a secret field must be masked, and an
            // ordinary one must not be. The two input hints below follow the same rule.
            QCOMPARE(line->echoMode() == QLineEdit::Password, secret);
            QCOMPARE(bool(line->inputMethodHints() & Qt::ImhNoPredictiveText), secret);
            QCOMPARE(bool(line->inputMethodHints() & Qt::ImhSensitiveData), secret);
        }
    }

    // Four ways to leave the form without applying. They must all end the awaiting coroutine with
    // an empty optional.
    void cancelYieldsNothing_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("Отмена") << "cancel";
        QTest::newRow("press outside") << "outside";
        QTest::newRow("Escape") << "escape";
        QTest::newRow("parent goes away") << "parent";
    }
    void cancelYieldsNothing() {
        QFETCH(QString, how);
        Pending<std::optional<FormResult>> form;
        form.start(askForm(window_.get(), "Смена пароля", {{"Текущий пароль", {}}}, {}));
        auto* dialog = openDialog<FormDialog>();
        QVERIFY(dialog);
        // Text is typed first, so an empty result shows that the input was dropped and not merely
        // that nothing was entered.
        typeInto(fieldNamed(dialog, "Текущий пароль"), "typed");
        // The outside press goes to the dialog widget at (5, 5), near its corner and off the card.
        // In the last branch the dialog dies with its parent, so its pointer must not be used
        // afterwards; the form must still finish instead of waiting for good.
        if (how == "cancel")
            press(dialog->cancelButton());
        else if (how == "outside")
            QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
        else if (how == "escape")
            QTest::keyClick(fieldNamed(dialog, "Текущий пароль"), Qt::Key_Escape);
        else
            window_.reset();
        QTRY_VERIFY(form.done);
        QVERIFY(!form.value);
        QVERIFY(noDialog());
    }

    void pressOnTheCardDoesNotDismiss() {
        Pending<std::optional<FormResult>> form;
        form.start(askForm(window_.get(), "Форма", {{"Поле", {}}}, {}));
        auto* dialog = openDialog<FormDialog>();
        QVERIFY(dialog);
        // The event is sent to the dialog itself, at a point 20 pixels right and 10 down from the
        // card's corner. The dialog therefore has to tell the card from the backdrop by position.
        QTest::mouseClick(dialog, Qt::LeftButton, {},
                          dialog->card()->geometry().topLeft() + QPoint(20, 10));
        // Gives a wrongly triggered close time to reach the coroutine before done is checked.
        QTest::qWait(50);
        QVERIFY(!form.done);
        // Ends the form properly, because the coroutine still points at the local Pending.
        press(dialog->cancelButton());
        QTRY_VERIFY(form.done);
    }

    void fieldsDisposedOneSecondAfterClosing() {
        Pending<std::optional<FormResult>> form;
        form.start(
            askForm(window_.get(), "Форма", {{"Второй пароль", {}}}, {{}, {"Второй пароль"}}));
        // QPointer turns null when its object is destroyed, which lets the test watch the disposal
        // without touching a dead widget.
        QPointer<FormDialog> dialog = openDialog<FormDialog>();
        QVERIFY(dialog);
        QPointer<QWidget> field = dialog->field("Второй пароль");
        typeInto(qobject_cast<QLineEdit*>(field.data()), "secret-text");
        press(dialog->applyButton());
        QTRY_VERIFY(form.done);
        QCOMPARE(form.value->value("Второй пароль"), QString("secret-text"));
        // Still there right after closing (the result was read), gone a second later,
        // and the typed secret did not linger in the meantime.
        QVERIFY(field);
        // The result already holds the secret, yet the still living editor must be empty.
        QCOMPARE(qobject_cast<QLineEdit*>(field.data())->text(), QString());
        // 600 ms is well inside the one-second delay, so the field must still exist. The next wait
        // allows 2000 ms more, about 2.6 s after closing in total.
        QTest::qWait(600);
        QVERIFY(field);
        QTRY_VERIFY_WITH_TIMEOUT(!field && !dialog, 2000);
    }

    // Expected texts for a plan document. Changes come first, then warnings, then the note or,
    // without one, a standing sentence; with no changes a "parameters match" line takes their
    // place. Conflicts and a required stop go to separate warning labels and disable Save.
    void planLines_data() {
        QTest::addColumn<QString>("plan");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("warnings");
        QTest::addColumn<bool>("savable");
        // An empty plan can still be saved.
        QTest::newRow("nothing changes")
            << R"({"changes": []})"
            << QStringList{"Параметры совпадают с сохранённым профилем.",
                           "Другие функции не выключаются. Сохранение не запускает VPN."}
            << QStringList{} << true;
        // The number 5 is shown as the text "5" rather than skipped. Entries of "warnings" land
        // among the ordinary lines, so they don't block saving, and the note replaces the standing
        // sentence.
        QTest::newRow("changes, warnings and a note")
            << R"({"changes": ["VPN: адрес 10.0.0.2", 5], "warnings": ["Ключ новый"],
                  "note": "Сохраните и нажмите Старт."})"
            << QStringList{"VPN: адрес 10.0.0.2", "5", "Ключ новый", "Сохраните и нажмите Старт."}
            << QStringList{} << true;
        QTest::newRow("conflict")
            << R"({"changes": ["a"], "conflicts": ["порт занят"]})"
            << QStringList{"a", "Другие функции не выключаются. Сохранение не запускает VPN."}
            << QStringList{"Нужно исправить: порт занят"} << false;
        QTest::newRow("stop required, no conflict")
            << R"({"changes": ["a"], "requires_stop": true})"
            << QStringList{"a", "Другие функции не выключаются. Сохранение не запускает VPN."}
            << QStringList{"Сначала выполните Стоп. Сохранение во время работы недоступно."}
            << false;
        // With both flags set, the text about local maintenance replaces the ordinary request to
        // press Stop. The next row sets the transport flag alone and expects no warning and an
        // enabled Save.
        QTest::newRow("stop with transport disconnect")
            << R"({"requires_stop": true, "requires_transport_disconnect": true})"
            << QStringList{"Параметры совпадают с сохранённым профилем.",
                           "Другие функции не выключаются. Сохранение не запускает VPN."}
            << QStringList{"Системный VPN-профиль требует местного обслуживания с отключением "
                           "транспорта. Стоп рабочих функций сохраняет канал управления."}
            << false;
        QTest::newRow("transport disconnect alone shows no stop line")
            << R"({"changes": ["a"], "requires_transport_disconnect": true})"
            << QStringList{"a", "Другие функции не выключаются. Сохранение не запускает VPN."}
            << QStringList{} << true;
        // A bare string where a list is expected counts as one conflict, so a differently shaped
        // answer doesn't open the way to saving.
        QTest::newRow("a conflict sent as text still blocks")
            << R"({"conflicts": "порт занят"})"
            << QStringList{"Параметры совпадают с сохранённым профилем.",
                           "Другие функции не выключаются. Сохранение не запускает VPN."}
            << QStringList{"Нужно исправить: порт занят"} << false;
    }
    void planLines() {
        QFETCH(QString, plan);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, warnings);
        QFETCH(bool, savable);
        Pending<bool> chosen;
        // The parse result is dereferenced unchecked, so the plan text of every row must be a
        // valid JSON object.
        chosen.start(askPlan(window_.get(), *parseJsonObject(plan.toUtf8())));
        auto* dialog = openDialog<PlanDialog>();
        QVERIFY(dialog);
        QCOMPARE(dialog->title(), QString("План изменения"));
        QCOMPARE(shownLines(dialog, "plan-line"), lines);
        QCOMPARE(shownLines(dialog, "plan-warning"), warnings);
        QCOMPARE(dialog->saveButton()->isEnabled(), savable);
        QVERIFY(dialog->cancelButton()->isEnabled());
        press(dialog->saveButton()); // ignored while disabled
        if (savable) {
            QTRY_VERIFY(chosen.done);
            QVERIFY(chosen.value);
        } else {
            // The press on the disabled button must have no effect, so time is allowed for a wrong
            // one to show. The press outside then ends the dialog with false.
            QTest::qWait(50);
            QVERIFY(!chosen.done);
            QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(3, 3)); // outside: cancel
            QTRY_VERIFY(chosen.done);
            QVERIFY(!chosen.value);
        }
    }

    void draftsAreIndependentCopies() {
        ServerConsole console;
        DashboardLink link;
        // A nested value and a top-level one, so that a copy sharing its inner objects would be
        // noticed as well.
        const Json state = Json{{"config", {{"station", "ST1"}, {"broker", {{"port", 1883}}}}}};
        finish(console.restoreConnection("http://127.0.0.1:1", "", state, false, "", ""));
        // The context carries plain pointers. The console and the link are declared before the
        // page and so outlive it.
        PageContext context;
        context.console = &console;
        context.link = &link;
        Administration page(context);
        Json first = page.draft();
        Json second = page.draft();
        first["broker"]["port"] = 2883;
        second["station"] = "ST2";
        // A third draft still equals the source after both earlier ones were edited. The lines
        // below check that neither edit leaked into the other draft, nor into the console's own
        // document.
        QVERIFY(page.draft() == state["config"]);
        QCOMPARE(first["station"].get<std::string>(), std::string("ST1"));
        QCOMPARE(second["broker"]["port"].get<int>(), 1883);
        QVERIFY((*console.state())["config"] == state["config"]);
    }

    void draftWithoutStateFails() {
        ServerConsole console;
        DashboardLink link;
        PageContext context;
        context.console = &console;
        context.link = &link;
        Administration page(context);
        try {
            page.draft();
            QFAIL("a draft without a state document");
        } catch (const Failure& failure) {
            // The beginning of the text is compared, which leaves the rest of the message free to
            // change.
            QVERIFY(
                failure.textForm().startsWith("Exception: Конфигурация станции ещё не получена"));
        }
    }
};

// The moc output is included below because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_MAIN(TestAdminDialogs)
#include "test_admin_dialogs.moc"

// The station's service cards on the real page host, against the stand-in
// station over HTTP on loopback (with its own Mosquitto): what each change
// sends, what a field that does not parse stops, the second-password retry
// around a form, and rebuilds that leave every widget and dialog in place.

#include "common/json.h"
#include "services/console.h"
#include "services/dashboard_link.h"
#include "services/preferences.h"
#include "support/mosquitto_broker.h"
#include "ui/admin/admin_rows.h"
#include "ui/admin/administration.h"
#include "ui/admin/viewer_dialogs.h"
#include "ui/shell/dashboard.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/form_dialog.h"

#include "cards_driver.h"

#include <QAbstractTextDocumentLayout>
#include <QCryptographicHash>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QToolButton>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

namespace {

const QString kFirst = QStringLiteral("kerbo");
// init() stores this on the station before the page opens. A test then either spends it through
// unlock() or types it into the form titled kSecondTitle, and the choice decides how many requests
// a change takes.
const QString kSecond = QStringLiteral("второй-пароль-10");
const QString kSecondTitle = QStringLiteral("Управление службами • второй уровень");
// A closed viewer and a cancelled form end with this text too, so on its own it does not prove a
// save. Tests that change something compare the configuration or the number of posts as well.
const QString kDone = QStringLiteral("Готово");

// Lowercase hex of the UTF-8 bytes, the form in which the record reports the bridge password.
// Tests can so tell which password is stored without reading it back.
QString sha256(const QString& text) {
    return QString::fromLatin1(
        QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Where a viewer's text does not fit its width: the first line that is wider
// than the viewport, or a block whose lines leave characters out; "" when every
// character stands on a line that fits. Blocks are laid out only when shown,
// so each one is laid out here first.
QString overflow(QPlainTextEdit* text) {
    const int width = text->viewport()->width();
    QTextDocument* document = text->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        // Called for its side effect, the returned rectangle is dropped. Without it a block
        // outside the visible part could have no lines yet, and the count below would report it as
        // showing 0 of its characters.
        document->documentLayout()->blockBoundingRect(block);
        const QTextLayout* layout = block.layout();
        int covered = 0;
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            // The natural width is that of the text itself, not the width the line was given, so
            // an unbroken word that sticks out is caught. A line exactly as wide as the viewport
            // passes.
            if (line.naturalTextWidth() > width)
                return QStringLiteral("block %1 line %2: %3 px wide, viewport %4")
                    .arg(block.blockNumber())
                    .arg(i)
                    .arg(line.naturalTextWidth())
                    .arg(width);
            covered += line.textLength();
        }
        // block.length() counts the paragraph separator, which stands on no line. For "abc" it is
        // 4 while the single line covers 3, so 3 is compared with 3; an empty block gives 0 and 0.
        if (covered != block.length() - 1)
            return QStringLiteral("block %1 shows %2 of %3 characters")
                .arg(block.blockNumber())
                .arg(covered)
                .arg(block.length() - 1);
    }
    return QString();
}

} // namespace

// Each test drives the cards as a user would: it finds widgets by object name or label, answers
// the dialogs by title, waits in finished(), and then compares what the station stored with what
// the record counted. config() is the console's view of the station, so tests that must rule out
// an old view refresh first.
class TestServerCards : public QObject {
    Q_OBJECT

    std::unique_ptr<StationSim> sim_;
    // Built from *sim_, so it is declared after the station and reset before it. Member
    // destruction in reverse order gives the same sequence if cleanup() does not run.
    std::unique_ptr<CardsRecord> record_;
    std::unique_ptr<Dashboard> dashboard_;

    // Null while another page is current, because qobject_cast fails then. child() dereferences
    // the result, so it may be called once the administration page is up, which open() waits for.
    Administration* page() const { return qobject_cast<Administration*>(dashboard_->currentPage()); }
    ServerConsole* api() const { return dashboard_->console(); }
    // A reference into the console's current state. A test that compares across a later save or
    // refresh copies it into a Json first, as the `before` values do; otherwise it could compare
    // the new state with itself.
    const Json& config() const { return (*api()->state())["config"]; }

    template <typename T = QWidget>
    T* child(const char* name) const {
        // Searches the whole widget tree below the page and gives null unless both the object name
        // and the type match. Callers use the result directly, so renaming a widget in the cards
        // means changing the name here too.
        return page()->findChild<T*>(QString::fromLatin1(name));
    }

    // The page host on the administration page, signed in to the stand-in.
    void open() {
        // The address is stored and flushed before the Dashboard is constructed, since it is not
        // among the constructor's arguments. It differs from test to test because each one starts
        // its own station.
        Preferences preferences;
        preferences.setServerUrl(sim_->httpUrl());
        preferences.sync();
        dashboard_ = std::make_unique<Dashboard>(3, std::nullopt, false);
        dashboard_->resize(1280, 800);
        dashboard_->show();
        QVERIFY(QTest::qWaitForWindowExposed(dashboard_.get()));
        QVERIFY(waitUntil([&] { return !api()->clientId().isEmpty(); }));
        finish(api()->login(sim_->httpUrl(), "admin", kFirst));
        // Signing in is followed by a page change that takes its own time, so this polls. page()
        // is tested before child() because child() would dereference null while another page is
        // still current.
        QVERIFY(waitUntil([&] { return page() && child("broker-card")->isVisible(); }));
    }

    // The second-level permission for this session, so that changes go through at once.
    void unlock() { unlockSecond(*api(), kSecond); }

    // A configuration stored directly, as another administrator would.
    void storeConfig(const std::function<void(Json&)>& change) {
        // The post below carries the whole configuration, not a difference. The draft therefore
        // starts as a full copy, and a change that touches one key leaves the others as the
        // station had them.
        Json draft = config();
        change(draft);
        // Goes past the page's forms, so nothing here could answer a request for the second
        // password; every test that uses this helper calls unlock() first. The bridge password is
        // sent empty, which means no new one.
        finish(api()->action("/config", Json{{"config", draft}, {"bridge_password", ""}}));
    }

    void pressButton(const QString& label) { pressUsable(page(), label); }

    // Waits for the end of the running action and returns the message line.
    QString finished() { return actionMessage(page()); }

private slots:
    // QTest calls this before each test function and also before each data row, so the ten TLS
    // rows run against ten fresh stations. No test can lean on what another one stored.
    void init() {
        // Settings outlive the process. Whatever an earlier test or run left under this
        // organization and application name is dropped before a page is built that could pick it
        // up.
        QSettings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA")).clear();
        sim_ = std::make_unique<StationSim>();
        QVERIFY2(sim_->ready(), qPrintable(sim_->output()));
        record_ = std::make_unique<CardsRecord>(*sim_);
        // Has to come before open(). With no second password configured the broker and archive
        // switches are locked, as stateFactsShowInTheCards checks, and the first test would find
        // its tile disabled.
        setSecondPassword(sim_->httpUrl(), kFirst, kSecond);
        open();
    }

    // Reverse of the order in init(): the page goes first, so that its console does not lose the
    // station while still running, then the record, then the station that the record was built
    // from.
    void cleanup() {
        dashboard_.reset();
        record_.reset();
        sim_.reset();
    }

    // The archive switch has its own endpoint: it never stores the configuration.
    void archiveSwitchSendsServicesOnly() {
        auto* tile = child<SwitchTile>("archive-switch");
        QVERIFY(tile->isEnabled());
        QVERIFY(tile->isChecked());
        // Counts are taken before the press and compared as differences later, because opening the
        // page and signing in may already have sent requests.
        const int services = record_->posts("/services");
        const int saves = record_->posts("/config");
        press(tile->toggle());
        // The station asks for the second password; the retry goes to /services again.
        QVERIFY(answerForm(kSecondTitle, {{QStringLiteral("Второй пароль"), kSecond}}));
        QCOMPARE(finished(), kDone);
        QCOMPARE_JSON(config()["archive_enabled"], Json(false));
        // The broker flag is checked next to the archive flag because both services are switched
        // through the same endpoint: turning one off must not carry the other along.
        QCOMPARE_JSON(config()["broker_enabled"], Json(true));
        QVERIFY(!tile->isChecked());
        // There is no unlock() here, so one press costs two posts: the first is answered with the
        // request for the second password, the second repeats the change. After unlock() a change
        // takes a single post, as in bridgeSwitchesOff.
        QCOMPARE(record_->posts("/services"), services + 2);
        QCOMPARE(record_->posts("/config"), saves);
    }

    // The station starts with users [a, b]. Saving the form under the name "a" drops the old entry
    // and appends the new one, so the list becomes [b, a] with two users, not three.
    void addingAnExistingUserReplacesItAtTheEnd() {
        unlock();
        storeConfig([](Json& draft) {
            draft["broker"]["users"] = Json::array(
                {Json{{"name", "a"}, {"password", "pa"}, {"acl", Json::array({{{"access", "readwrite"}, {"filter", "scada/ST1/#"}}})}},
                 Json{{"name", "b"}, {"password", "pb"}, {"acl", Json::array()}}});
        });
        auto* rows = child<RowList>("broker-users");
        // Polled because the rows may follow the stored state a moment later. The row pointers
        // below are taken after that, when both rows exist.
        QTRY_COMPARE(rows->count(), 2);
        ListRow* first = rows->row(0);
        ListRow* second = rows->row(1);
        QCOMPARE(first->title(), QString("a"));
        QCOMPARE(first->subtitle(), QString("readwrite scada/ST1/#"));

        pressButton("Добавить / изменить пользователя");
        auto* form = openDialog<FormDialog>();
        QVERIFY(form);
        // The proposed ACL: compact JSON for the station's test telemetry.
        QCOMPARE(fieldText(form->field("ACL JSON")),
                 QString("[{\"access\":\"readwrite\",\"filter\":\"scada/ST1/telemetry/test/#\"}]"));
        QVERIFY(answerForm("MQTT-пользователь",
                           {{"Имя", "a"}, {"ACL JSON", "[{\"access\":\"read\",\"filter\":\"scada/ST1/x\"}]"}}));
        QCOMPARE(finished(), kDone);
        const Json& users = config()["broker"]["users"];
        QCOMPARE(users.size(), std::size_t(2));
        QCOMPARE_JSON(users[0]["name"], Json("b"));
        QCOMPARE_JSON(users[1]["name"], Json("a"));
        QCOMPARE_JSON(users[1]["acl"], Json::parse("[{\"access\":\"read\",\"filter\":\"scada/ST1/x\"}]"));
        // The rows stay; their texts follow the list.
        QCOMPARE(rows->row(0), first);
        // Rows are matched to users by position, not by name. The list went from [a, b] to [b, a],
        // so the same two widgets remain and swap their titles.
        QCOMPARE(rows->row(1), second);
        QCOMPARE(first->title(), QString("b"));
        QCOMPARE(second->title(), QString("a"));
        QCOMPARE(second->subtitle(), QString("read scada/ST1/x"));

        // Deleting asks nothing and removes every user of that name.
        QToolButton* remove = first->icon(0);
        // This button sits on the widget that first showed "a" and now shows "b". Pressing it must
        // remove "b", which proves that the row acts on its current user and not on the one it was
        // created for.
        QCOMPARE(remove->toolTip(), QString("Удалить MQTT-пользователя"));
        press(remove);
        QCOMPARE(finished(), kDone);
        QCOMPARE(config()["broker"]["users"].size(), std::size_t(1));
        QCOMPARE_JSON(config()["broker"]["users"][0]["name"], Json("a"));
        // The action may end before the surplus row is gone, so the count is polled, while the
        // configuration above can be compared at once.
        QTRY_COMPARE(rows->count(), 1);
    }

    void tlsFieldTakesOnlyExactTrue_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("entered");
        QTest::addColumn<bool>("stored");
        // Two forms times five texts give ten rows, and just the exact text "true" is stored as
        // true. Other case, a leading space or "1" is no error here: the form is saved and the
        // value becomes false.
        for (const auto& [button, title, section] :
             {std::tuple{"Сетевые настройки: адрес, порт, TLS", "Listener брокера", "broker"},
              std::tuple{"Настройки удалённого брокера", "Мост ГЭС → облако", "bridge"}}) {
            for (const auto& [entered, stored] : {std::pair{"True", false}, std::pair{"true", true},
                                                  std::pair{"TRUE", false}, std::pair{" true", false},
                                                  std::pair{"1", false}}) {
                // The tuples hold plain C strings because addRow formats its name with %s; the
                // stream operator turns them into the QString values that the columns declare.
                QTest::addRow("%s %s", section, entered) << button << title << section << entered << stored;
            }
        }
    }
    // For "True" the section first holds tls true and must end as false; for "true" it goes from
    // false to true. Either way the stored value has to flip, so an untouched configuration cannot
    // pass.
    void tlsFieldTakesOnlyExactTrue() {
        QFETCH(QString, button);
        QFETCH(QString, title);
        QFETCH(QString, section);
        QFETCH(QString, entered);
        QFETCH(bool, stored);
        unlock();
        // Start from the opposite, so that a save that ignores the field shows.
        storeConfig([&](Json& draft) { draft[utf8(section)]["tls"] = !stored; });
        pressButton(button);
        QVERIFY(answerForm(title, {{"TLS true/false", entered}}));
        QCOMPARE(finished(), kDone);
        QCOMPARE_JSON(config()[utf8(section)]["tls"], Json(stored));
    }

    // A field that does not parse ends the action with the parser's text, and nothing is sent.
    void badInputStopsBeforeAnythingIsSent_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("entered");
        QTest::addColumn<QString>("message");
        // 200 brackets opened and closed again are well-formed JSON, so this row reaches the depth
        // limit of 64 and gets a message of its own instead of the one for invalid JSON.
        const QString deep = QString("[").repeated(200) + QString("]").repeated(200);
        QTest::newRow("listener port") << "Сетевые настройки: адрес, порт, TLS" << "Listener брокера"
                                       << "Порт" << "18 83" << "FormatException: Ожидалось целое число: «18 83»";
        QTest::newRow("retention days") << "Срок и лимит хранения" << "Хранение архива" << "Дней"
                                        << "30d" << "FormatException: Ожидалось целое число: «30d»";
        // "1e3" is a valid number in JSON, but these fields take whole numbers written as digits,
        // so it is refused like "30d". The message quotes the entered text unchanged.
        QTest::newRow("retention limit") << "Срок и лимит хранения" << "Хранение архива" << "Лимит МБ"
                                         << "1e3" << "FormatException: Ожидалось целое число: «1e3»";
        QTest::newRow("bridge port") << "Настройки удалённого брокера" << "Мост ГЭС → облако" << "Порт"
                                     << "" << "FormatException: Ожидалось целое число: «»";
        QTest::newRow("user ACL") << "Добавить / изменить пользователя" << "MQTT-пользователь"
                                  << "ACL JSON" << "[{\"access\":"
                                  << "FormatException: Поле «ACL JSON»: неверный JSON";
        // The key has no quotes, so this is not JSON even though it looks like an object. The
        // message names the field, since a form can hold several.
        QTest::newRow("bridge rules") << "Настройки удалённого брокера" << "Мост ГЭС → облако"
                                      << "Правила JSON" << "{rules: []}"
                                      << "FormatException: Поле «Правила JSON»: неверный JSON";
        QTest::newRow("nested too deep") << "Добавить / изменить пользователя" << "MQTT-пользователь"
                                         << "ACL JSON" << deep
                                         << "FormatException: Поле «ACL JSON»: JSON вложен глубже 64 уровней";
    }
    void badInputStopsBeforeAnythingIsSent() {
        QFETCH(QString, button);
        QFETCH(QString, title);
        QFETCH(QString, field);
        QFETCH(QString, entered);
        QFETCH(QString, message);
        unlock();
        // A copy, not a reference: it is compared after the refresh below, when the console holds
        // a new state.
        const Json before = config();
        const int saves = record_->posts("/config");
        pressButton(button);
        QVERIFY(answerForm(title, {{field, entered}}));
        const QString shown = finished();
        // Just the beginning is compared, so the message line may go on after the parser's text.
        QVERIFY2(shown.startsWith(message), qPrintable(shown));
        // The count is needed besides the comparison below: a save that sent the old values would
        // leave the configuration equal and still be a request that must not happen.
        QCOMPARE(record_->posts("/config"), saves);
        QVERIFY(noDialog());
        // Fetches the state anew, so the comparison is made with what the station holds and not
        // with what the console remembered from before the form.
        finish(api()->refresh());
        QCOMPARE_JSON(config(), before);
        // The page stays usable.
        pressButton("Проверить поля конфигурации");
        QCOMPARE(finished(), QString("Поля конфигурации корректны"));
    }

    void bridgePasswordIsKeptWhenLeftEmpty() {
        unlock();
        storeConfig([](Json& draft) {
            // Gives the form a rule to show, so that the comparison with the indented JSON below
            // has nested content to work on.
            draft["bridge"]["rules"] = Json::array({{{"out", "scada/ST1/telemetry/#"}, {"in", "scada/ST1/commands/test/#"}}});
        });
        QCOMPARE(record_->bridgePasswordDigest(), QString());
        pressButton("Настройки удалённого брокера");
        auto* form = openDialog<FormDialog>();
        QVERIFY(form);
        // The rules as JSON indented by two spaces.
        QCOMPARE(fieldText(form->field("Правила JSON")), qstr(config()["bridge"]["rules"].dump(2)));
        QCOMPARE(fieldText(form->field("Пароль моста")), QString());
        QVERIFY(answerForm("Мост ГЭС → облако", {{"Адрес", "cloud.example.invalid"},
                                                  {"Порт", "8884"},
                                                  {"Пароль моста", "первый-пароль-моста"}}));
        QCOMPARE(finished(), kDone);
        QCOMPARE(record_->bridgePasswordDigest(), sha256("первый-пароль-моста"));
        QCOMPARE_JSON(config()["bridge"]["host"], Json("cloud.example.invalid"));
        QCOMPARE_JSON(config()["bridge"]["port"], Json(8884));

        // Saved again with the password left empty, and switched on: the stored one stays.
        pressButton("Настройки удалённого брокера");
        // One field is typed; the others go out as the form proposed them. The address and port
        // from the first save must therefore come back unharmed, which the tile's subtitle shows
        // below.
        QVERIFY(answerForm("Мост ГЭС → облако", {{"MQTT пользователь", "bridge-user"}}));
        QCOMPARE(finished(), kDone);
        QCOMPARE_JSON(config()["bridge"]["username"], Json("bridge-user"));
        auto* tile = child<SwitchTile>("bridge-switch");
        QCOMPARE(tile->subtitle(), QString("cloud.example.invalid:8884 • отдельно от клиента дашборда"));
        press(tile->toggle());
        QCOMPARE(finished(), kDone);
        QCOMPARE_JSON(config()["bridge"]["enabled"], Json(true));
        // Three saves have passed by now: the form with a password, the form without one, and the
        // switch. The digest is still that of the first, so neither later save replaced or cleared
        // the password.
        QCOMPARE(record_->bridgePasswordDigest(), sha256("первый-пароль-моста"));
    }

    // Switched off, the bridge stores `enabled` false and nothing else changes:
    // the rest of the configuration and the bridge password stay as they were.
    void bridgeSwitchesOff() {
        unlock();
        // Posted directly and not through storeConfig(), because that helper sends an empty bridge
        // password and this test needs one on the station that could get lost.
        Json stored = config();
        stored["bridge"]["enabled"] = true;
        stored["bridge"]["host"] = "cloud.example.invalid";
        stored["bridge"]["port"] = 8884;
        finish(api()->action("/config",
                             Json{{"config", stored}, {"bridge_password", "пароль-моста-1"}}));
        auto* tile = child<SwitchTile>("bridge-switch");
        QVERIFY(tile->isChecked());
        const Json before = config();
        const int saves = record_->posts("/config");

        press(tile->toggle());
        QCOMPARE(finished(), kDone);
        // One post is enough because unlock() ran before. A second one would mean that the switch
        // was sent twice or that the password was asked for after all.
        QCOMPARE(record_->posts("/config"), saves + 1);
        // What the station holds now.
        finish(api()->refresh());
        // Built from the earlier state with one flag changed, so a difference in any other key
        // fails the comparison, including keys this test does not know about.
        Json expected = before;
        expected["bridge"]["enabled"] = false;
        QCOMPARE_JSON(config(), expected);
        QCOMPARE(record_->bridgePasswordDigest(), sha256("пароль-моста-1"));
        QVERIFY(!tile->isChecked());
    }

    void stateFactsShowInTheCards() {
        auto* errorCard = child("service-error-card");
        QVERIFY(!errorCard->isVisible());
        // Lays chosen facts over the state that the station reports, so that cards can be checked
        // in conditions a healthy station does not reach by itself. The page sees them after the
        // next refresh.
        record_->setState(Json{{"error", "Архив недоступен"},
                               {"secondary_configured", false},
                               {"pending_history", 12},
                               {"broker", {{"bind", "0.0.0.0"}, {"running", true}, {"pid", 4242}}},
                               {"observer", {{"buffer_full", true}, {"last_history_ack", "2024-05-01T10:00:00"}}}});
        finish(api()->refresh());
        QVERIFY(errorCard->isVisible());
        QCOMPARE(child<QLabel>("service-error")->text(), QString("Архив недоступен"));
        QVERIFY(child("archive-buffer-full")->isVisible());
        // The line begins with other counts that depend on the archive, so the comparison is
        // limited to the part set above.
        QVERIFY(child<QLabel>("archive-counts")->text().endsWith("Неподтверждённая история: 12."));
        QCOMPARE(child<QLabel>("bridge-ack")->text(),
                 QString("Последнее подтверждение истории: 2024-05-01T10:00:00"));
        QCOMPARE(child<QLabel>("broker-listener-note")->text(),
                 QString("Сетевой listener настроен. Прямой LAN-тест этой конфигурации отдельно не подтверждён."));
        // Stops at the colon: the port behind it belongs to this run's broker, while the PID and
        // the bind address come from the facts set above.
        QVERIFY(child<SwitchTile>("broker-switch")->subtitle().startsWith("Факт: работает, PID 4242 • 0.0.0.0:"));
        // Without a second password both services are locked; the bridge is not.
        QVERIFY(!child<SwitchTile>("broker-switch")->isEnabled());
        QVERIFY(!child<SwitchTile>("archive-switch")->isEnabled());
        QVERIFY(child("broker-second-hint")->isVisible());
        QVERIFY(child<SwitchTile>("bridge-switch")->isEnabled());

        // Replaces the earlier facts, it does not add to them. That is why the full buffer, the
        // missing second password and the acknowledgement time are all gone after the refresh,
        // though just the error is named here.
        record_->setState(Json{{"error", ""}});
        finish(api()->refresh());
        QVERIFY(!errorCard->isVisible());
        QVERIFY(!child("archive-buffer-full")->isVisible());
        QVERIFY(!child("broker-second-hint")->isVisible());
        QCOMPARE(child<QLabel>("bridge-ack")->text(), QString("Последнее подтверждение истории: нет"));
        QVERIFY(child<SwitchTile>("archive-switch")->isEnabled());
    }

    void archiveRulesAreAddedSwitchedEditedAndRemoved() {
        unlock();
        auto* rows = child<RowList>("archive-rules");
        QCOMPARE(rows->count(), 0);
        pressButton("Добавить топик / фильтр");
        // Accepted without typing anything, so the stored rule is exactly what the form proposes.
        // A new rule starts with saving off and has to be switched on in its row.
        QVERIFY(answerForm("Новая привязка архива", {}));
        QCOMPARE(finished(), kDone);
        const Json added{{"filter", "scada/ST1/telemetry/test/#"}, {"path", "ГЭС/тест/{topic}"}, {"save", false}};
        QCOMPARE_JSON(config()["archive"]["rules"], Json::array({added}));
        QCOMPARE(rows->count(), 1);
        ListRow* row = rows->row(0);
        QCOMPARE(row->subtitle(), QString("Сохранять: нет · Путь тега: ГЭС/тест/{topic}"));

        // The switch in the row stores the configuration at once, without a form. The edit that
        // follows depends on this value: it must find saving on and leave it so.
        press(row->toggle());
        QCOMPARE(finished(), kDone);
        QCOMPARE_JSON(config()["archive"]["rules"][0]["save"], Json(true));
        QVERIFY(row->toggle()->isChecked());

        // The first icon edits the rule and the second, used further down, removes it. Both act at
        // once on this row's rule.
        press(row->icon(0));
        auto* form = openDialog<FormDialog>();
        QVERIFY(form);
        QCOMPARE(fieldText(form->field("MQTT фильтр")), QString("scada/ST1/telemetry/test/#"));
        QVERIFY(answerForm("Привязка архива", {{"Путь тега", "ГЭС/т1"}}));
        QCOMPARE(finished(), kDone);
        QCOMPARE_JSON(config()["archive"]["rules"][0]["path"], Json("ГЭС/т1"));
        // The edit changed just the path. Saving stays on although the rule was created with it
        // off, so the form must carry over the rule's current flag and not its own default.
        QCOMPARE_JSON(config()["archive"]["rules"][0]["save"], Json(true));
        QCOMPARE(rows->row(0), row);

        press(row->icon(1));
        QCOMPARE(finished(), kDone);
        QCOMPARE_JSON(config()["archive"]["rules"], Json::array());
        QTRY_COMPARE(rows->count(), 0);
    }

    void retentionProposesTheDefaultLimit() {
        unlock();
        // Removes the key altogether, as in a configuration that has no limit yet. The form must
        // then propose 1024 and not fail on the missing value.
        storeConfig([](Json& draft) { draft["archive"].erase("max_mb"); });
        pressButton("Срок и лимит хранения");
        auto* form = openDialog<FormDialog>();
        QVERIFY(form);
        QCOMPARE(fieldText(form->field("Лимит МБ")), QString("1024"));
        QVERIFY(answerForm("Хранение архива", {{"Дней", "45"}, {"Лимит МБ", "2048"}}));
        QCOMPARE(finished(), kDone);
        // Compared as JSON numbers: the typed text "45" has to be converted, and a stored string
        // would not be equal.
        QCOMPARE_JSON(config()["archive"]["days"], Json(45));
        QCOMPARE_JSON(config()["archive"]["max_mb"], Json(2048));
    }

    // The identity form is inside the second-password retry: it opens again after /unlock.
    void identityAsksAgainAfterTheSecondPassword() {
        QVERIFY(child<QLabel>("node-identity")->text().startsWith("ID: ST1   •   роль: station"));
        pressButton("Настроить ID узла");
        QVERIFY(answerForm("Идентификатор узла", {{"Уникальный ID", "ST2"}}));
        QVERIFY(answerForm(kSecondTitle, {{"Второй пароль", kSecond}}));
        // The retry runs the whole action again, form included, unlike the archive switch, which
        // repeats its request without asking. An answer to this second form is needed before the
        // new ID can be stored.
        auto* again = openDialog<FormDialog>();
        QVERIFY(again);
        QCOMPARE(again->title(), QString("Идентификатор узла"));
        QVERIFY(answerForm("Идентификатор узла", {{"Уникальный ID", "ST2"}}));
        QCOMPARE(finished(), kDone);
        QCOMPARE_JSON(config()["station"], Json("ST2"));
        // The first post is turned down for want of the second password and the second is
        // accepted. Had the form been outside the retry, the count would be the same; the reopened
        // form above is what tells them apart.
        QCOMPARE(record_->posts("/identity"), 2);
        QTRY_VERIFY(child<QLabel>("node-identity")->text().startsWith("ID: ST2"));
    }

    void viewersShowWhatTheStationReturns() {
        pressButton("Технический журнал брокера");
        auto* log = openDialog<LogViewerDialog>();
        QVERIFY(log);
        QCOMPARE(log->title(), QString("Журнал самого Mosquitto"));
        QStringList lines;
        for (const Json& row : api()->logLines())
            lines << qstr(row["line"].get<std::string>());
        // One text line for each entry of the reply, in the same order and with nothing added. The
        // expected text comes from the console's own rows, since the broker's messages differ
        // between runs.
        QCOMPARE(log->text()->toPlainText(), lines.join('\n'));
        // The viewer belongs to the action that opened it, so it is closed first; finished() waits
        // for that action to end.
        press(log->closeButton());
        QCOMPARE(finished(), kDone);

        pressButton("Посмотреть SQLite-архив");
        auto* archive = openDialog<ArchiveViewerDialog>();
        QVERIFY(archive);
        QCOMPARE(archive->title(), QString("Записи SQLite"));
        press(archive->closeButton());
        QCOMPARE(finished(), kDone);
    }

    // 200 records of 2.2 KB whose topic and payload have no place to break a
    // line: the archive viewer holds every character of them, in reply order,
    // each on a line that fits; so does the broker's log, whose lines name the
    // long topic.
    void viewersShowLongRecordsWhole() {
        unlock();
        // Without a matching rule that has saving on, the messages published below would not reach
        // the archive and the wait would run out.
        storeConfig([](Json& draft) {
            draft["archive"]["rules"] = Json::array({{{"filter", "scada/ST1/telemetry/test/#"},
                                                      {"path", "ГЭС/тест/{topic}"},
                                                      {"save", true}}});
        });
        // 25 characters of prefix and 400 times "q" make a topic of 425 characters, and the long
        // tail has no separator at which a line could be broken.
        const QString topic = QStringLiteral("scada/ST1/telemetry/test/") + QString(400, 'q');
        QStringList payloads;
        QByteArray lines;
        for (int i = 0; i < 200; ++i) {
            // The number makes each payload unique, so a lost or swapped record shows in the
            // comparison. The fill letter runs through the alphabet: record 0 and record 26 use
            // "a", record 199 uses "r" because 199 % 26 is 17.
            const QString payload = QStringLiteral("{\"n\":%1,\"v\":\"%2\"}")
                                        .arg(i)
                                        .arg(QString(2200, QChar('a' + i % 26)));
            payloads << payload;
            lines += payload.toUtf8() + '\n';
        }
        // With -l, mosquitto_pub sends each line of its input as one message, so a payload must
        // not contain a line break. One client and one connection for all 200 keep them in order.
        QVERIFY(runTool(QStringLiteral("mosquitto_pub"),
                        {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                         QString::number(sim_->mqttPort()), QStringLiteral("-q"),
                         QStringLiteral("1"), QStringLiteral("-t"), topic, QStringLiteral("-l")},
                        lines));
        // Messages are archived some time after the tool has exited, so the archive is fetched
        // again on each pass. Both conditions count: 200 rows, and the last payload in first
        // place, as the reply is ordered newest first.
        QVERIFY(waitUntil(
            [&] {
                finish(api()->archive());
                return api()->archiveRows().size() == 200 &&
                       api()->archiveRows()[0]["payload"] == utf8(payloads.last());
            },
            20s));

        pressButton("Посмотреть SQLite-архив");
        auto* archive = openDialog<ArchiveViewerDialog>();
        QVERIFY(archive);
        QVERIFY(archive->text());
        // Each entry has three lines: the tag path, the source with the topic, and the payload.
        // The rule's {topic} stands for the whole topic, so the long name appears twice in every
        // entry.
        QStringList entries;
        // Newest first, as the station answers.
        for (int i = 199; i >= 0; --i)
            entries << QStringLiteral("ГЭС/тест/") + topic + QStringLiteral("\nmqtt • ") + topic +
                           QLatin1Char('\n') + payloads[i];
        QCOMPARE(archive->text()->toPlainText(), entries.join(QStringLiteral("\n\n")));
        // The comparison above proves that the viewer holds the text; this proves that it can be
        // read. A viewer without wrapping inside words would pass the first check and fail here.
        const QString archiveOverflow = overflow(archive->text());
        QVERIFY2(archiveOverflow.isEmpty(), qPrintable(archiveOverflow));
        press(archive->closeButton());
        QCOMPARE(finished(), kDone);

        pressButton("Технический журнал брокера");
        auto* log = openDialog<LogViewerDialog>();
        QVERIFY(log);
        // The broker counts bytes and size() counts UTF-16 units. They agree because the payload
        // is plain ASCII: 2200 fill letters and 16 characters around them make 2216 for record
        // 199.
        const QString last = QStringLiteral("PUBLISH in ") + topic +
                             QStringLiteral(" (%1 bytes)").arg(payloads.last().size());
        QVERIFY(log->text()->toPlainText().contains(last));
        const QString logOverflow = overflow(log->text());
        QVERIFY2(logOverflow.isEmpty(), qPrintable(logOverflow));
        press(log->closeButton());
        QCOMPARE(finished(), kDone);
    }

    // Rebuilds from new state documents touch no widget that did not change:
    // focus, an open form and what was typed into it stay.
    void rebuildsKeepWidgetsFocusAndDialogs() {
        unlock();
        storeConfig([](Json& draft) {
            draft["archive"]["rules"] = Json::array({{{"filter", "a/#"}, {"path", "p"}, {"save", true}}});
        });
        auto* rows = child<RowList>("archive-rules");
        QTRY_COMPARE(rows->count(), 1);
        // A QPointer turns null when its row is destroyed. A plain pointer could compare equal to
        // a new row that happens to get the same address.
        const QPointer<ListRow> row = rows->row(0);
        QPushButton* validate = buttonNamed(page(), "Проверить поля конфигурации");
        auto* card = child("broker-card");
        // Focus is the sensitive part: a button that was deleted and created again, or hidden for
        // a moment, would lose it even if the page looked the same afterwards.
        validate->setFocus();
        QVERIFY(validate->hasFocus());
        for (int i = 0; i < 3; ++i) {
            finish(api()->refresh());
            // Emits the link's signal by hand, so the page handles a change notice although
            // nothing about the link is different. Together with the refresh it gives each pass
            // two reasons to rebuild.
            emit dashboard_->link()->changed();
        }
        QVERIFY(row);
        QCOMPARE(rows->row(0), row.data());
        QCOMPARE(child("broker-card"), card);
        QVERIFY(validate->hasFocus());

        pressButton("Сетевые настройки: адрес, порт, TLS");
        auto* form = openDialog<FormDialog>();
        QVERIFY(form);
        // Typed but not accepted, so the text exists in the widget alone. A form that was filled
        // again from the configuration would lose it.
        enterText(form->field("Слушать адрес"), "0.0.0.0");
        finish(api()->refresh());
        record_->setState(Json{{"pending_history", 3}});
        finish(api()->refresh());
        // Shows that the page really was rebuilt with the new fact while the dialog was open.
        // Without this the unchanged form below would prove nothing.
        QVERIFY(child<QLabel>("archive-counts")->text().endsWith("3."));
        QCOMPARE(openDialog<FormDialog>(), form);
        QCOMPARE(fieldText(form->field("Слушать адрес")), QString("0.0.0.0"));
        // Cancelling lets the waiting action end, so that no dialog is left open when cleanup()
        // destroys the page.
        QVERIFY(cancelForm("Listener брокера"));
        QCOMPARE(finished(), kDone);
    }
};

QTEST_MAIN(TestServerCards)
#include "test_server_cards.moc"

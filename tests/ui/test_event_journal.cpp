// The event journal page against the stand-in station server over HTTP on
// loopback, and its local traffic list against a real Mosquitto: the request
// it sends, when it refreshes, what a row looks like, and that rebuilds leave
// the page's controls and cards in place.

#include "common/json.h"
#include "services/console.h"
#include "services/dashboard_link.h"
#include "support/mosquitto_broker.h"
#include "support/station_sim_fixture.h"
#include "ui/pages/event_journal.h"
#include "ui/style/theme.h"
#include "ui/widgets/page_scroll_area.h"
#include "ui/widgets/selectable_text.h"
#include "ui/widgets/text_cards.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>
#include <ctime>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

namespace {

// UTC+05:30, written as a POSIX rule so that no time zone database is needed.
constexpr const char* kZone = "TLV-05:30";

Json row(double ts, const std::string& severity, const std::string& payload,
         const std::string& category = "alarm", const std::string& topic = "scada/ST1/alarms/t3") {
    return Json{{"ts", ts},       {"origin", "ST1"},  {"category", category}, {"severity", severity},
                {"direction", "in"}, {"topic", topic}, {"payload", payload}};
}

enum class Trigger { Menus, Enter, Button };

// Types `text` into `widget` as key presses, one character each (QTest's
// keyClicks takes Latin-1 only).
void type(QWidget* widget, const QString& text) {
    for (const QChar ch : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(ch), Qt::NoModifier);
}

// One notch of the wheel (down) over the middle of `widget`, delivered the way
// Qt delivers one from the mouse: first the focus goes to the nearest widget
// that takes it from the wheel, then the event goes to the widget and, while
// it is ignored, on to its parents. Qt does neither for a wheel event sent
// from code (it is not spontaneous), so the walk is done here. Returns the
// widget that took it.
QWidget* wheelDown(QWidget* widget) {
    const QPoint global = widget->mapToGlobal(widget->rect().center());
    for (QWidget* w = widget; w; w = w->parentWidget()) {
        if (w->isEnabled() && (w->focusPolicy() & Qt::WheelFocus) == Qt::WheelFocus) {
            w->setFocus(Qt::MouseFocusReason);
            break;
        }
        if (w->isWindow() || w->hasFocus())
            break;
    }
    for (QWidget* w = widget; w; w = w->parentWidget()) {
        QWheelEvent event(QPointF(w->mapFromGlobal(global)), QPointF(global), QPoint(),
                          QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(w, &event);
        if (event.isAccepted())
            return w;
        if (w->isWindow() || w->testAttribute(Qt::WA_NoMousePropagation))
            break;
    }
    return nullptr;
}

} // namespace

Q_DECLARE_METATYPE(Trigger)

class TestEventJournal : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<StationSim> sim_;
    MosquittoBroker broker_;

    Json simCall(const QString& path, std::optional<Json> body = std::nullopt) {
        ServerConsole http;
        return finish(http.requestAt(sim_->httpUrl(), path, std::move(body), false));
    }
    void addRows(const Json& rows, bool clear = true) {
        simCall(QStringLiteral("/sim/events"), Json{{"clear", clear}, {"rows", rows}});
    }
    int eventsRequests() { return simCall(QStringLiteral("/sim/stats"))["events_requests"].get<int>(); }
    QString lastTarget() {
        return qstr(simCall(QStringLiteral("/sim/stats"))["last_events_target"].get<std::string>());
    }

    std::unique_ptr<ServerConsole> signedIn() {
        auto console = std::make_unique<ServerConsole>();
        finish(console->login(sim_->httpUrl(), QStringLiteral("admin"), QStringLiteral("kerbo")));
        return console;
    }

    static PageContext context(ServerConsole* console, DashboardLink* link) {
        PageContext c;
        c.console = console;
        c.link = link;
        return c;
    }

    // Waits until the page's current rows are what the server holds now.
    static bool rowsArrive(EventJournal& page, int count) {
        return waitUntil([&] { return page.serverRows()->count() == count; });
    }

private slots:
    void initTestCase() {
        qputenv("TZ", kZone);
        ::tzset();
        sim_ = std::make_unique<StationSim>();
        QVERIFY2(sim_->ready(), qPrintable(sim_->output()));
        QVERIFY(broker_.start());
    }
    void cleanupTestCase() { sim_.reset(); }

    void requestCarriesFormEncodedFilters_data() {
        QTest::addColumn<int>("category");
        QTest::addColumn<int>("severity");
        QTest::addColumn<QString>("search");
        QTest::addColumn<Trigger>("trigger");
        QTest::addColumn<QString>("target");
        QTest::newRow("nothing selected")
            << 0 << 0 << QString() << Trigger::Button << QStringLiteral("/events?category=&severity=&search=");
        QTest::newRow("spaces and Cyrillic, Enter")
            << 0 << 0 << QStringLiteral("Первый вход в систему") << Trigger::Enter
            << QStringLiteral("/events?category=&severity=&search=%D0%9F%D0%B5%D1%80%D0%B2%D1%8B%D0%B9+"
                              "%D0%B2%D1%85%D0%BE%D0%B4+%D0%B2+%D1%81%D0%B8%D1%81%D1%82%D0%B5%D0%BC%D1%83");
        QTest::newRow("query syntax in the text, button")
            << 0 << 0 << QStringLiteral("a+b&c=d/é") << Trigger::Button
            << QStringLiteral("/events?category=&severity=&search=a%2Bb%26c%3Dd%2F%C3%A9");
        QTest::newRow("category chosen")
            << 4 << 0 << QString() << Trigger::Menus
            << QStringLiteral("/events?category=command_result&severity=&search=");
        QTest::newRow("severity chosen")
            << 0 << 2 << QString() << Trigger::Menus << QStringLiteral("/events?category=&severity=warning&search=");
        QTest::newRow("all three")
            << 2 << 3 << QStringLiteral("T3 высокая") << Trigger::Enter
            << QStringLiteral("/events?category=alarm&severity=error&search=T3+%D0%B2%D1%8B%D1%81%D0%BE%D0%BA%D0%B0%D1%8F");
    }

    // The filters go out as the query, all three, in order, form-encoded; a menu
    // choice asks at once, typing only stores the text until Enter or the button.
    void requestCarriesFormEncodedFilters() {
        QFETCH(int, category);
        QFETCH(int, severity);
        QFETCH(QString, search);
        QFETCH(Trigger, trigger);
        QFETCH(QString, target);
        auto console = signedIn();
        DashboardLink link;
        const int before = eventsRequests();
        EventJournal page(context(console.get(), &link));
        page.setRefreshPeriod(1h); // only the page's own triggers ask
        page.resize(1000, 700);
        page.show();
        // Signed in: the first refresh goes out when the page is made.
        QVERIFY(waitUntil([&] { return eventsRequests() == before + 1; }));
        QCOMPARE(lastTarget(), QStringLiteral("/events?category=&severity=&search="));

        if (!search.isEmpty()) {
            type(page.searchField(), search);
            QCOMPARE(page.search(), search);
        }
        const int typed = eventsRequests();
        QCOMPARE(typed, before + 1); // typing sent nothing
        // Each choice asks at once. Wait for its request to arrive before the
        // next trigger, so that overlapping requests cannot reach the stand-in
        // out of order.
        int menus = 0;
        if (category) {
            page.categoryMenu()->setCurrentIndex(category);
            ++menus;
            QVERIFY(waitUntil([&] { return eventsRequests() == typed + menus; }));
        }
        if (severity) {
            page.severityMenu()->setCurrentIndex(severity);
            ++menus;
            QVERIFY(waitUntil([&] { return eventsRequests() == typed + menus; }));
        }
        if (trigger == Trigger::Enter)
            QTest::keyClick(page.searchField(), Qt::Key_Return);
        else if (trigger == Trigger::Button)
            QTest::mouseClick(page.refreshButton(), Qt::LeftButton);
        const int expected = typed + menus + (trigger == Trigger::Menus ? 0 : 1);
        QVERIFY(waitUntil([&] { return eventsRequests() == expected; }));
        QVERIFY(waitUntil([&] { return lastTarget() == target; }, 5s));
        QCOMPARE(lastTarget(), target);
        QCOMPARE(eventsRequests(), expected);
    }

    // Polling runs only while signed in and not local-only; turning local-only
    // off waits for the next tick instead of asking at once.
    void pollingFollowsLocalOnly() {
        auto console = signedIn();
        DashboardLink link;
        EventJournal page(context(console.get(), &link));
        page.setRefreshPeriod(250ms);
        auto* timer = page.findChild<QTimer*>(QStringLiteral("journal-refresh-timer"));
        QVERIFY(timer);
        QSignalSpy ticks(timer, &QTimer::timeout);
        const int start = eventsRequests();
        QVERIFY(waitUntil([&] { return ticks.count() >= 3; }));
        QVERIFY(waitUntil([&] { return eventsRequests() >= start + 3; }));

        page.localSwitch()->setChecked(true);
        QVERIFY(page.localOnly());
        QVERIFY(waitUntil([&] { return ticks.count() >= 5; })); // anything in flight lands
        const int quiet = eventsRequests();
        QVERIFY(waitUntil([&] { return ticks.count() >= 9; }));
        QCOMPARE(eventsRequests(), quiet);

        // Right after a tick, so that an immediate refresh could not hide behind one.
        QVERIFY(ticks.wait(2000));
        const int ticksAtOff = ticks.count();
        // One tick after the switch and no more, however slowly the machine
        // lets the test look: the page's own slot runs first, then this stop.
        connect(timer, &QTimer::timeout, &page, [timer] { timer->stop(); });
        page.localSwitch()->setChecked(false);
        QVERIFY(waitUntil([&] { return ticks.count() > ticksAtOff; }));
        QCOMPARE(ticks.count(), ticksAtOff + 1);
        // The tick's request may still be on its way; no other one was sent before it.
        QVERIFY(waitUntil([&] { return eventsRequests() == quiet + 1; }));
        QCOMPARE(eventsRequests(), quiet + 1);
    }

    // Signed out the page asks nothing, whatever the operator does, and says where to sign in.
    void signedOutAsksNothing() {
        ServerConsole console;
        finish(console.restoreConnection(sim_->httpUrl(), QString(), std::nullopt, false, QString(),
                                         QString()));
        DashboardLink link;
        const int before = eventsRequests();
        EventJournal page(context(&console, &link));
        page.setRefreshPeriod(100ms);
        page.resize(1000, 700);
        page.show();
        QVERIFY(page.loginHint()->isVisible());
        QCOMPARE(page.loginHint()->text(),
                 QStringLiteral("Для серверного журнала войдите во вкладке «Администрирование»."));
        QVERIFY(page.loginHint()->styleSheet().contains(theme::kAmber.name()));
        page.categoryMenu()->setCurrentIndex(2);
        type(page.searchField(), QStringLiteral("x"));
        QTest::keyClick(page.searchField(), Qt::Key_Return);
        QVERIFY(!page.refreshButton()->isEnabled());
        QSignalSpy ticks(page.findChild<QTimer*>(QStringLiteral("journal-refresh-timer")), &QTimer::timeout);
        QVERIFY(waitUntil([&] { return ticks.count() >= 4; }));
        QCOMPARE(eventsRequests(), before);
        QVERIFY(page.error().isEmpty());
    }

    // A failed refresh shows its text form in amber and keeps the rows; the next
    // good one clears it.
    void failureKeepsRows() {
        auto console = signedIn();
        addRows(Json::array({row(10, "info", "первая"), row(20, "warning", "вторая")}));
        DashboardLink link;
        EventJournal page(context(console.get(), &link));
        page.setRefreshPeriod(1h);
        page.resize(1000, 700);
        page.show();
        QVERIFY(rowsArrive(page, 2));

        const quint16 gone = freeLoopbackPort();
        finish(console->restoreConnection(QStringLiteral("http://127.0.0.1:%1").arg(gone), QString(),
                                          std::nullopt, false, console->token(), QString()));
        QTest::mouseClick(page.refreshButton(), Qt::LeftButton);
        const QString expected = QStringLiteral(
            "Нет связи с сервером. Логин и пароль не проверены; проверьте адрес и доступность API.\n"
            "API: http://127.0.0.1:%1/events").arg(gone);
        QVERIFY(waitUntil([&] { return !page.error().isEmpty(); }));
        QCOMPARE(page.error(), expected);
        QCOMPARE(page.errorLine()->text(), expected);
        QVERIFY(page.errorLine()->isVisible());
        QVERIFY(page.errorLine()->styleSheet().contains(theme::kAmber.name()));
        QCOMPARE(page.serverRows()->count(), 2);
        QCOMPARE(page.serverRows()->card(0)->title()->text(), QStringLiteral("вторая"));
        QVERIFY(page.serverRows()->card(0)->isVisible());

        finish(console->restoreConnection(sim_->httpUrl(), QString(), std::nullopt, false,
                                          console->token(), QString()));
        QTest::mouseClick(page.refreshButton(), Qt::LeftButton);
        QVERIFY(waitUntil([&] { return page.error().isEmpty(); }));
        QVERIFY(!page.errorLine()->isVisible());
        QCOMPARE(page.serverRows()->count(), 2);
    }

    void rowShowsTimeTextAndIcon_data() {
        QTest::addColumn<double>("ts");
        QTest::addColumn<QString>("severity");
        QTest::addColumn<QString>("time");
        QTest::addColumn<int>("glyph");
        QTest::addColumn<QColor>("colour");
        const int error = int(Glyph::Error), warning = int(Glyph::Warning), plain = int(Glyph::Document);
        const auto text = [](const char* utf8) { return QString::fromUtf8(utf8); };
        QTest::newRow("epoch, error")
            << 0.0 << text("error") << text("1970-01-01 05:30:00.000") << error << theme::kSalmon;
        QTest::newRow("fraction truncated, warning") << 1700000000.987654 << text("warning")
                                                     << text("2023-11-15 03:43:20.987") << warning
                                                     << theme::kAmber;
        QTest::newRow("last millisecond of a day, info")
            << 86399.9999 << text("info") << text("1970-01-02 05:29:59.999") << plain << theme::kMuted;
        QTest::newRow("before the epoch, unknown severity")
            << -1.5 << text("critical") << text("1970-01-01 05:29:58.500") << plain << theme::kMuted;
        QTest::newRow("no severity")
            << 1.2345 << text("") << text("1970-01-01 05:30:01.234") << plain << theme::kMuted;
    }

    // Local time of ts with milliseconds, origin, the row's classification and its
    // payload as title; the icon follows the severity.
    void rowShowsTimeTextAndIcon() {
        QFETCH(double, ts);
        QFETCH(QString, severity);
        QFETCH(QString, time);
        QFETCH(int, glyph);
        QFETCH(QColor, colour);
        auto console = signedIn();
        addRows(Json::array({Json{{"ts", ts}, {"origin", "ГЭС-1"}, {"category", "command_result"},
                                  {"severity", utf8(severity)}, {"direction", "out"},
                                  {"topic", "scada/ST1/results/test/echo"},
                                  {"payload", "Ответ: ok"}}}));
        DashboardLink link;
        EventJournal page(context(console.get(), &link));
        page.setRefreshPeriod(1h);
        page.resize(1000, 700);
        page.show();
        QVERIFY(rowsArrive(page, 1));
        TextCard* card = page.serverRows()->card(0);
        QCOMPARE(card->title()->text(), QStringLiteral("Ответ: ok"));
        QCOMPARE(card->subtitle()->text(),
                 time + QStringLiteral(" • ГЭС-1\ncommand_result / ") + severity +
                     QStringLiteral(" / out • scada/ST1/results/test/echo"));
        QCOMPARE(int(*card->glyph()), glyph);
        const QImage shown = card->iconLabel()->pixmap().toImage();
        const QImage expected =
            glyphPixmap(Glyph(glyph), colour, TextCard::kIconSize, card->devicePixelRatioF()).toImage();
        QCOMPARE(shown, expected);
    }

    // Payloads that are not text are shown in their JSON text form, and every
    // row of the reply is shown, in reply order (the server sends the last 200).
    void everyRowOfTheReplyInOrder() {
        Json rows = Json::array();
        rows.push_back(Json{{"ts", 1}, {"origin", "ST1"}, {"category", "server"}, {"severity", "info"},
                            {"direction", ""}, {"topic", ""}, {"payload", Json{{"a", 1}, {"b", 1.0}}}});
        for (int i = 0; i < 230; ++i)
            rows.push_back(row(100 + i, "info", "строка " + std::to_string(i), "mqtt"));
        auto console = signedIn();
        addRows(rows);
        DashboardLink link;
        EventJournal page(context(console.get(), &link));
        page.setRefreshPeriod(1h);
        QVERIFY(rowsArrive(page, 200));
        QCOMPARE(page.serverRows()->card(0)->title()->text(), QStringLiteral("строка 229"));
        QCOMPARE(page.serverRows()->card(199)->title()->text(), QStringLiteral("строка 30"));

        page.categoryMenu()->setCurrentIndex(EventJournal::categories().indexOf(QStringLiteral("server")));
        QVERIFY(rowsArrive(page, 1));
        QCOMPARE(page.serverRows()->card(0)->title()->text(), QStringLiteral("{\"a\":1,\"b\":1.0}"));
    }

    // A rebuild, from the console or from a flood of link notifications, keeps
    // the page's widgets: focus, caret and typed text, an open menu, the scroll
    // position, a text selection in a card, and the cards themselves.
    void rebuildKeepsThePageInPlace() {
        Json rows = Json::array();
        for (int i = 0; i < 200; ++i)
            rows.push_back(row(1000 + i, i % 3 ? "info" : "error", "событие " + std::to_string(i)));
        auto console = signedIn();
        addRows(rows);
        DashboardLink link;
        QScrollArea window;
        window.setWidgetResizable(true);
        auto* page = new EventJournal(context(console.get(), &link));
        page->setRefreshPeriod(1h);
        window.setWidget(page);
        window.resize(1280, 800);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QVERIFY(rowsArrive(*page, 200));
        const int made = page->serverRows()->made();
        QCOMPARE(made, 200);
        QPointer<TextCard> fifth = page->serverRows()->card(5);

        QTest::mouseClick(page->searchField(), Qt::LeftButton);
        type(page->searchField(), QStringLiteral("насос 3"));
        page->searchField()->setCursorPosition(3);
        QVERIFY(waitUntil([&] { return window.verticalScrollBar()->maximum() > 2000; }));
        window.verticalScrollBar()->setValue(900);
        fifth->subtitle()->selectAll();
        const QString selected = fifth->subtitle()->selectedText();
        QVERIFY(!selected.isEmpty());

        for (int i = 0; i < 300; ++i)
            link.notifyListeners();
        // A new row at the top: one card more, the others moved, not made again.
        // (Through the console: the page itself would send the typed search text.)
        addRows(Json::array({row(5000, "warning", "новое")}), false);
        finish(console->journal(QString(), QString(), QString()));
        QCOMPARE(page->serverRows()->count(), 200);
        QCOMPARE(page->serverRows()->card(0)->title()->text(), QStringLiteral("новое"));
        QVERIFY(fifth && page->serverRows()->card(6) == fifth.data());
        QCOMPARE(page->serverRows()->made(), made);
        QApplication::processEvents();

        QCOMPARE(QApplication::focusWidget(), page->searchField());
        QCOMPARE(page->searchField()->text(), QStringLiteral("насос 3"));
        QCOMPARE(page->searchField()->cursorPosition(), 3);
        QCOMPARE(window.verticalScrollBar()->value(), 900);
        QCOMPARE(fifth->subtitle()->selectedText(), selected);

        // An open menu stays open through rebuilds of both kinds.
        page->severityMenu()->showPopup();
        QVERIFY(page->severityMenu()->view()->isVisible());
        for (int i = 0; i < 100; ++i)
            link.notifyListeners();
        emit console->changed();
        QApplication::processEvents();
        QVERIFY(page->severityMenu()->view()->isVisible());
        page->severityMenu()->hidePopup();
    }

    void wheelOverAMenuScrollsThePage_data() {
        QTest::addColumn<QString>("menu");
        QTest::addColumn<bool>("chosen");
        QTest::addColumn<QString>("target");
        QTest::newRow("category, passing") << "journal-category" << false << QString();
        QTest::newRow("severity, passing") << "journal-severity" << false << QString();
        QTest::newRow("category, chosen")
            << "journal-category" << true
            << QStringLiteral("/events?category=mqtt&severity=&search=");
        QTest::newRow("severity, chosen")
            << "journal-severity" << true
            << QStringLiteral("/events?category=&severity=info&search=");
    }

    // A wheel passing over a filter menu scrolls the page and leaves the choice
    // (and the station) alone; a menu the operator has clicked into takes it.
    void wheelOverAMenuScrollsThePage() {
        QFETCH(QString, menu);
        QFETCH(bool, chosen);
        QFETCH(QString, target);
        Json rows = Json::array();
        for (int i = 0; i < 60; ++i)
            rows.push_back(row(1000 + i, "info", "событие " + std::to_string(i), "mqtt"));
        auto console = signedIn();
        addRows(rows);
        DashboardLink link;
        PageScrollArea window;
        window.setWidgetResizable(true);
        auto* page = new EventJournal(context(console.get(), &link));
        page->setRefreshPeriod(1h);
        window.setWidget(page);
        window.resize(1280, 800);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QVERIFY(rowsArrive(*page, 60));
        QVERIFY(waitUntil([&] { return window.verticalScrollBar()->maximum() > 1000; }));
        auto* box = page->findChild<QComboBox*>(menu);
        QVERIFY(box);
        const int requests = eventsRequests();
        // Chosen: the operator clicked into it (its popup closed again); else
        // the keyboard is in the search field.
        if (chosen)
            box->setFocus(Qt::MouseFocusReason);
        else
            page->searchField()->setFocus(Qt::MouseFocusReason);
        QCOMPARE(box->hasFocus(), chosen);
        QCOMPARE(window.verticalScrollBar()->value(), 0);

        QWidget* taker = wheelDown(box);
        if (!chosen) {
            // The page's scroll bar took it and moved; the menu kept its choice.
            QVERIFY(taker && taker != box);
            QVERIFY(window.verticalScrollBar()->value() > 0);
            QCOMPARE(box->currentIndex(), 0);
            QVERIFY(page->category().isEmpty() && page->severity().isEmpty());
            QVERIFY(!box->hasFocus());
        } else {
            QCOMPARE(taker, box);
            QCOMPARE(box->currentIndex(), 1);
            QCOMPARE(window.verticalScrollBar()->value(), 0);
            QVERIFY(waitUntil([&] { return lastTarget() == target; }));
        }
        // Only a changed choice asks the station.
        finish(console->journal(QString(), QString(), QString()));
        QCOMPARE(eventsRequests(), requests + (chosen ? 2 : 1));
    }

    // The local-only list shows the link's in-memory traffic, newest first, and
    // follows new messages by reusing cards.
    void localTrafficFromTheBroker() {
        DashboardLink link;
        EventJournal page(context(nullptr, &link));
        page.resize(1000, 700);
        page.show();
        page.localSwitch()->setChecked(true);
        QVERIFY(page.emptyNote()->isVisible());
        QCOMPARE(page.emptyNote()->text(), QStringLiteral("Сообщений этого клиента пока нет."));
        QVERIFY(!page.loginHint()->isVisible());

        Json settings = DashboardLink::defaultSettings();
        settings["port"] = broker_.plainPort;
        settings["filters"] = Json::array({"journal/#"});
        finish(link.connect(settings, QString()));
        QVERIFY(broker_.publish(QStringLiteral("journal/a"), "первое"));
        QVERIFY(broker_.publish(QStringLiteral("journal/b"), "{\"v\":2}"));
        QVERIFY(waitUntil([&] { return page.localRows()->count() == 2; }));
        QVERIFY(!page.emptyNote()->isVisible());
        const JournalEntry newest = link.messages().front();
        TextCard* top = page.localRows()->card(0);
        QCOMPARE(top->title()->text(), QStringLiteral("journal/b"));
        QCOMPARE(top->subtitle()->text(), newest.time + QStringLiteral(" • in\n{\"v\":2}"));
        QVERIFY(!top->glyph());

        QByteArray lines;
        for (int i = 0; i < 250; ++i)
            lines += "m" + QByteArray::number(i) + "\n";
        QVERIFY(broker_.publishLines(QStringLiteral("journal/flood"), lines));
        QVERIFY(waitUntil([&] {
            return page.localRows()->count() == 200 &&
                   page.localRows()->card(0)->subtitle()->text().endsWith(QStringLiteral("\nm249"));
        }));
        QCOMPARE(page.localRows()->card(199)->subtitle()->text().section(QLatin1Char('\n'), 1),
                 QStringLiteral("m50"));
        // The cards of dropped entries carried the new ones.
        QCOMPARE(page.localRows()->made(), 200);
        link.disconnect();
    }
};

QTEST_MAIN(TestEventJournal)
#include "test_event_journal.moc"

// Text from outside shows as the characters it is, wherever the client shows
// it: what the stand-in station, its broker, a file or the operator wrote
// reaches each place with tags in it, and the place shows the tags, never
// draws them as markup.

#include "common/json.h"
#include "services/console.h"
#include "services/dashboard_link.h"
#include "services/preferences.h"
#include "support/mosquitto_broker.h"
#include "ui/admin/admin_rows.h"
#include "ui/admin/administration.h"
#include "ui/admin/transfer_dialogs.h"
#include "ui/admin/viewer_dialogs.h"
#include "ui/admin/vpn_card.h"
#include "ui/pages/event_journal.h"
#include "ui/shell/dashboard.h"
#include "ui/widgets/plan_dialog.h"
#include "ui/widgets/selectable_text.h"
#include "ui/widgets/text_cards.h"
#include "ui/widgets/trend_dialog.h"

#include "cards_driver.h"

#include <QCheckBox>
#include <QHelpEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSettings>
#include <QTest>
#include <QTextDocument>
#include <QToolTip>

using namespace talvero;
using namespace talvero::testing;
using namespace std::chrono_literals;

namespace {

// Bold text and an image, were it read as markup.
const QString kMarkup = QStringLiteral("<b>x</b><img src=x>");
// The same characters as kMarkup, for the Json documents. The two have to stay equal: texts go in
// through this one and are looked for with the other.
const std::string kMarkupUtf8 = "<b>x</b><img src=x>";

const QString kFirst = QStringLiteral("kerbo");
// Set once in initTestCase() and needed again by viewers() to unlock the change of the archive
// rules.
const QString kSecond = QStringLiteral("второй-пароль-10");

// One value per place that shows outside text. A new one needs a case in showing() and a row in
// the _data function; without the case showing() returns an empty list and the test fails.
enum class Place {
    PlanLines,
    ProfilePreview,
    ServiceError,
    NodeIdentity,
    BrokerUser,
    ArchiveRule,
    ServerTunnel,
    MessageLine,
    Trend,
    StatusToolTip,
    Viewers,
    JournalRow,
    LocalTraffic,
};

// What a label draws: its text, or the text its markup stands for when the
// label reads it as markup (as QLabel and the tooltip do for Qt::AutoText).
QString drawn(Qt::TextFormat format, const QString& text) {
    // Plain text passes through unchanged. For Qt::AutoText the decision is Qt's own guess:
    // kMarkup starts with a tag and counts as rich, so the document turns it into an x without the
    // tags, and the search for kMarkup then fails as it should.
    const bool markup =
        format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(text));
    if (!markup)
        return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

// Uses the format the label really has, so a label left at its default Qt::AutoText is judged the
// way QLabel would draw it.
QString drawn(const QLabel* label) {
    return drawn(label->textFormat(), label->text());
}

// One text found on screen together with a name for it, which goes into the failure message.
struct Shown {
    QString where;
    QString text; // as drawn
};

// A missing label becomes a text without the tags, so the test fails with the name of the place
// and does not crash on a null pointer.
Shown shown(const QString& where, const QLabel* label) {
    return {where, label ? drawn(label) : QStringLiteral("(no label)")};
}

// Sends one message with the real command line client. With -s it reads the whole payload from
// standard input, and with QoS 1 it waits for the broker's acknowledgement before it exits, so the
// message has reached the broker when this returns true.
bool mosquittoPublish(quint16 port, const QString& topic, const QByteArray& payload) {
    return runTool(QStringLiteral("mosquitto_pub"),
                   {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                    QString::number(port), QStringLiteral("-q"), QStringLiteral("1"),
                    QStringLiteral("-t"), topic, QStringLiteral("-s")},
                   payload);
}

} // namespace

// Needed for the Place column and its QFETCH. It stands at global scope, outside the unnamed
// namespace that holds the enum, because the macro specializes a Qt template.
Q_DECLARE_METATYPE(Place)

class TestPlainText : public QObject {
    Q_OBJECT

    std::unique_ptr<StationSim> sim_;
    // Built on *sim_, so the simulator has to exist before it and go after it.
    std::unique_ptr<CardsRecord> record_;
    // The whole client window. The rows share it, with one login, so a row that changes its state
    // has to leave it usable for the next.
    std::unique_ptr<Dashboard> dashboard_;

    // Gives null while another page is current, for example before the login. initTestCase() waits
    // until it is set, and the helpers below rely on that.
    Administration* page() const {
        return qobject_cast<Administration*>(dashboard_->currentPage());
    }
    ServerConsole* api() const { return dashboard_->console(); }

    // Searches the administration page by object name and returns null when nothing of that type
    // has the name. It dereferences page(), so the page has to be open.
    template <typename T = QWidget> T* child(const char* name) const {
        return page()->findChild<T*>(QString::fromLatin1(name));
    }

    // The state document with these members merged in, shown by the cards.
    void stateWith(const Json& overrides) {
        // The record changes what the station will answer; the cards see it after the refresh,
        // which is waited for here.
        record_->setState(overrides);
        finish(api()->refresh());
    }

    static QList<Shown> rowTexts(RowList* rows) {
        // Without a row the answer is a text that lacks the tags, so the check fails and says why.
        // Reading row 0 is enough because the callers replace the array with a single entry.
        if (!rows || rows->count() < 1)
            return {{QStringLiteral("row"), QStringLiteral("(no row)")}};
        ListRow* row = rows->row(0);
        return {shown(QStringLiteral("row title"), row->findChild<QLabel*>("row-title")),
                shown(QStringLiteral("row subtitle"), row->findChild<QLabel*>("row-subtitle"))};
    }

    QList<Shown> planLines() {
        // One entry of each kind gives four lines. Any other number means that a kind was dropped
        // or split, and the returned text then reports the count.
        const Json plan{{"changes", Json::array({kMarkupUtf8})},
                        {"conflicts", Json::array({kMarkupUtf8})},
                        {"warnings", Json::array({kMarkupUtf8})},
                        {"note", kMarkupUtf8}};
        PlanDialog dialog(page(), plan);
        QList<Shown> lines;
        // The labels are already there once the dialog is constructed, so it is neither shown nor
        // run.
        for (const QLabel* label : dialog.findChildren<QLabel*>())
            if (label->objectName().startsWith(QLatin1String("plan-")))
                lines << shown(label->objectName(), label);
        if (lines.size() != 4)
            return {{QStringLiteral("plan"), QStringLiteral("%1 lines").arg(lines.size())}};
        return lines;
    }

    QList<Shown> profilePreview() {
        const Json preview{{"source_station", kMarkupUtf8},
                           {"station", kMarkupUtf8},
                           {"warnings", Json::array({kMarkupUtf8})}};
        ProfilePreviewDialog dialog(page(), preview);
        QList<Shown> lines;
        // Picks two labels, the one with the source node's ID by how its text begins and the
        // warning by its object name. If both are not found, the empty text returned below fails
        // the check.
        for (const QLabel* label : dialog.findChildren<QLabel*>())
            if (label->text().startsWith(QStringLiteral("ID исходного узла")) ||
                label->objectName() == QLatin1String("preview-warning"))
                lines << shown(label->objectName(), label);
        return lines.size() == 2 ? lines : QList<Shown>{{QStringLiteral("preview"), QString()}};
    }

    QList<Shown> serverTunnel() {
        // The tunnel facts are set apart from the state document, so stateWith() cannot supply
        // them. The four text fields all carry the tags, and the box shows them in four separate
        // lines.
        record_->setTunnel(Json{{"installed", true},
                                {"running", true},
                                {"hostname", kMarkupUtf8},
                                {"endpoint", kMarkupUtf8},
                                {"public_key", kMarkupUtf8},
                                {"error", kMarkupUtf8}});
        finish(api()->refresh());
        auto* box = child<FactBox>("server-vpn-box");
        return {shown(QStringLiteral("host"), box->hostLine()),
                shown(QStringLiteral("endpoint"), box->endpointLine()),
                shown(QStringLiteral("key"), box->keyLine()),
                shown(QStringLiteral("error"), box->errorLine())};
    }

    // What the operator typed comes back in the failure of a field that does not parse.
    QList<Shown> messageLine() {
        pressUsable(page(), QStringLiteral("Срок и лимит хранения"));
        // The field expects a number of days. The tags do not parse as one, so the entry comes
        // back inside the error message, which is where the text is then read.
        if (!answerForm(QStringLiteral("Хранение архива"), {{QStringLiteral("Дней"), kMarkup}}))
            return {{QStringLiteral("form"), QString()}};
        actionMessage(page());
        return {shown(QStringLiteral("message"), child<QLabel>("admin-message"))};
    }

    QList<Shown> trend() {
        TrendReading reading;
        reading.title = kMarkup;
        reading.unit = QStringLiteral("°C");
        // Two series under the same title text, so the tags are checked in the title and in the
        // figures of the series.
        reading.series = {{"t1", kMarkup}, {"t2", kMarkup}};
        TrendDialog dialog(reading, nullptr, page());
        QList<Shown> lines{
            shown(QStringLiteral("title"), dialog.findChild<QLabel*>("dialog-title"))};
        for (const QLabel* figures : dialog.findChildren<QLabel*>("trend-figures"))
            lines << shown(QStringLiteral("series"), figures);
        return lines;
    }

    // A demo topic names the stream in the status strip; its tooltip repeats it.
    QList<Shown> statusToolTip() {
        DashboardLink* link = dashboard_->link();
        Json settings = DashboardLink::defaultSettings();
        settings["port"] = sim_->mqttPort();
        // The broker accepts this filter as it is; the tags go only into demo_topic, the setting
        // whose text the strip repeats.
        settings["filters"] = Json::array({"demo/#"});
        settings["demo_topic"] = kMarkupUtf8;
        finish(link->connect(settings, QString()));
        // The strip is looked up after the rebuild, so the pointer belongs to the widgets that
        // show the new connection.
        dashboard_->rebuild();
        auto* line = dashboard_->findChild<QWidget*>(QStringLiteral("status-line"));
        const QPoint at = line->rect().center();
        // The help event is sent straight to the strip, so the tooltip opens without a real mouse
        // pointer or the usual hover delay. The text is read back from QToolTip and the tip is
        // hidden again at once.
        QHelpEvent hover(QEvent::ToolTip, at, line->mapToGlobal(at));
        QApplication::sendEvent(line, &hover);
        const QString tip = QToolTip::text();
        QToolTip::hideText();
        // This is the dashboard's own link, shared with the other rows, so the connection must not
        // outlast this one.
        link->disconnect();
        // The tooltip label takes its text as Qt::AutoText.
        return {{QStringLiteral("tooltip"), drawn(Qt::AutoText, tip)}};
    }

    // A message whose topic and payload carry tags: an archive record and a
    // line of the broker's log.
    QList<Shown> viewers() {
        unlockSecond(*api(), kSecond);
        // Starts from the present configuration and replaces the archive rules alone, so the rest
        // is sent back as it was.
        Json draft = (*api()->state())["config"];
        // The # is needed because the closing tag contains a slash: the topic splits there and
        // runs one level deeper than test/. The path {topic} carries the tags on into the archive
        // record's path.
        draft["archive"]["rules"] = Json::array(
            {{{"filter", "scada/ST1/telemetry/test/#"}, {"path", "{topic}"}, {"save", true}}});
        finish(api()->action("/config", Json{{"config", draft}, {"bridge_password", ""}}));
        if (!mosquittoPublish(sim_->mqttPort(),
                              QStringLiteral("scada/ST1/telemetry/test/") + kMarkup,
                              kMarkup.toUtf8()))
            return {{QStringLiteral("publish"), QString()}};
        // The record is written some time after the broker has taken the message, so the archive
        // is fetched again until a row appears.
        waitUntil([&] {
            finish(api()->archive());
            return !api()->archiveRows().empty();
        });
        QList<Shown> lines;
        pressUsable(page(), QStringLiteral("Посмотреть SQLite-архив"));
        // Tests for a missing dialog or text widget. Then no lines are added, and the count at the
        // end reports the failure.
        if (auto* archive = openDialog<ArchiveViewerDialog>(); archive && archive->text()) {
            // The path (the topic, by the rule), origin • topic, the payload: each has the tags.
            for (const QString& line : archive->text()->toPlainText().split(QLatin1Char('\n')))
                lines << Shown{QStringLiteral("archive"), line};
            press(archive->closeButton());
        }
        actionMessage(page());
        pressUsable(page(), QStringLiteral("Технический журнал брокера"));
        if (auto* log = openDialog<LogViewerDialog>()) {
            // The log is kept as one text: it is enough that the tags occur somewhere among its
            // lines.
            lines << Shown{QStringLiteral("log"), log->text()->toPlainText()};
            press(log->closeButton());
        }
        actionMessage(page());
        // Three lines from the archive record plus one text from the log make four. Fewer or more
        // would mean that a viewer did not open or that a record broke into other lines.
        return lines.size() == 4 ? lines : QList<Shown>{{QStringLiteral("viewers"), QString()}};
    }

    QList<Shown> journalRow() {
        // A separate console puts the event into the simulator. Clearing the old events first
        // leaves exactly one row, which the wait below counts on.
        ServerConsole http;
        finish(http.requestAt(sim_->httpUrl(), QStringLiteral("/sim/events"),
                              Json{{"clear", true},
                                   {"rows", Json::array({Json{{"ts", 1},
                                                              {"origin", kMarkupUtf8},
                                                              {"category", "alarm"},
                                                              {"severity", "error"},
                                                              {"direction", "in"},
                                                              {"topic", kMarkupUtf8},
                                                              {"payload", kMarkupUtf8}}})}},
                              false));
        PageContext context;
        context.console = api();
        context.link = dashboard_->link();
        EventJournal journal(context);
        // An hour is far longer than the test, so no periodic refresh replaces the row while its
        // card is being read.
        journal.setRefreshPeriod(1h);
        if (!waitUntil([&] { return journal.serverRows()->count() == 1; }))
            return {{QStringLiteral("journal"), QString()}};
        TextCard* card = journal.serverRows()->card(0);
        return {{QStringLiteral("title"), card->title()->text()},
                {QStringLiteral("subtitle"), card->subtitle()->text()}};
    }

    QList<Shown> localTraffic() {
        // A link of its own, separate from the dashboard's. It is declared before the journal,
        // which holds its address through the context, and is therefore destroyed after it.
        DashboardLink link;
        Json settings = DashboardLink::defaultSettings();
        settings["port"] = sim_->mqttPort();
        settings["filters"] = Json::array({"journal/#"});
        finish(link.connect(settings, QString()));
        PageContext context;
        context.link = &link;
        EventJournal journal(context);
        // Switched on before the message is sent, so that the journal is already taking local
        // traffic when it arrives.
        journal.localSwitch()->setChecked(true);
        QList<Shown> lines;
        // The && keeps the wait from starting when the publish has failed. In that case, or after
        // a timeout, lines stays empty and the replacement text below fails the check.
        if (mosquittoPublish(sim_->mqttPort(), QStringLiteral("journal/") + kMarkup,
                             kMarkup.toUtf8()) &&
            waitUntil([&] { return journal.localRows()->count() == 1; })) {
            TextCard* card = journal.localRows()->card(0);
            lines = {{QStringLiteral("title"), card->title()->text()},
                     {QStringLiteral("subtitle"), card->subtitle()->text()}};
        }
        // Reached on success and on failure alike, since the result is decided only afterwards.
        link.disconnect();
        return lines.isEmpty() ? QList<Shown>{{QStringLiteral("traffic"), QString()}} : lines;
    }

    // Brings the tags to one place and returns what is drawn there. Places fed by the state
    // document go through stateWith(); the others have their own helper because they need a
    // dialog, a message or a connection.
    QList<Shown> showing(Place place) {
        switch (place) {
        case Place::PlanLines:
            return planLines();
        case Place::ProfilePreview:
            return profilePreview();
        case Place::ServiceError:
            stateWith(Json{{"error", kMarkupUtf8}});
            return {shown(QStringLiteral("error"), child<QLabel>("service-error"))};
        case Place::NodeIdentity:
            stateWith(Json{{"config", {{"station", kMarkupUtf8}, {"role", kMarkupUtf8}}}});
            return {shown(QStringLiteral("identity"), child<QLabel>("node-identity"))};
        case Place::BrokerUser:
            // The user's name and the access of the single rule carry the tags, so that both title
            // and subtitle of the row have them. The filter stays an ordinary one.
            stateWith(Json{
                {"config",
                 {{"broker",
                   {{"users",
                     Json::array({Json{{"name", kMarkupUtf8},
                                       {"acl", Json::array({Json{{"access", kMarkupUtf8},
                                                                 {"filter", "a/#"}}})}}})}}}}}});
            return rowTexts(child<RowList>("broker-users"));
        case Place::ArchiveRule:
            // Title and subtitle are both checked, so the filter and the path each carry the tags.
            stateWith(Json{{"config",
                            {{"archive",
                              {{"rules", Json::array({Json{{"filter", kMarkupUtf8},
                                                           {"path", kMarkupUtf8},
                                                           {"save", false}}})}}}}}});
            return rowTexts(child<RowList>("archive-rules"));
        case Place::ServerTunnel:
            return serverTunnel();
        case Place::MessageLine:
            return messageLine();
        case Place::Trend:
            return trend();
        case Place::StatusToolTip:
            return statusToolTip();
        case Place::Viewers:
            return viewers();
        case Place::JournalRow:
            return journalRow();
        case Place::LocalTraffic:
            return localTraffic();
        }
        // Reached for a value without a case. The empty list does not pass unnoticed, because the
        // test asks for at least one text.
        return {};
    }

private slots:
    void initTestCase() {
        // Settings left by an earlier run could change how the dashboard starts, so they are
        // cleared before anything reads them.
        QSettings(QStringLiteral("TALVERO"), QStringLiteral("TALVERO SCADA")).clear();
        sim_ = std::make_unique<StationSim>();
        QVERIFY2(sim_->ready(), qPrintable(sim_->output()));
        record_ = std::make_unique<CardsRecord>(*sim_);
        setSecondPassword(sim_->httpUrl(), kFirst, kSecond);
        // The address has to be stored before the dashboard is built below. sync() writes it out
        // at once instead of leaving it to Qt's later write.
        Preferences preferences;
        preferences.setServerUrl(sim_->httpUrl());
        preferences.sync();
        dashboard_ = std::make_unique<Dashboard>(3, std::nullopt, false);
        dashboard_->resize(1280, 800);
        dashboard_->show();
        QVERIFY(QTest::qWaitForWindowExposed(dashboard_.get()));
        // The login waits until the console has a client ID.
        QVERIFY(waitUntil([&] { return !api()->clientId().isEmpty(); }));
        finish(api()->login(sim_->httpUrl(), "admin", kFirst));
        // page() is tested first because child() dereferences it. A visible broker card shows that
        // the login went through and the administration page is open.
        QVERIFY(waitUntil([&] { return page() && child("broker-card")->isVisible(); }));
    }

    // Takes things down in the reverse order of their creation: the dashboard talks to the
    // simulator and the record is built on it, so the simulator goes last.
    void cleanupTestCase() {
        dashboard_.reset();
        record_.reset();
        sim_.reset();
    }

    // Qt calls this after each data row. It removes the overrides and refreshes, so tags from one
    // place cannot make the next one pass.
    void cleanup() {
        if (record_ && api()) {
            record_->setState(Json::object());
            record_->setTunnel(Json{{"installed", false}});
            finish(api()->refresh());
        }
    }

    void outsideTextShowsAsItsCharacters_data() {
        QTest::addColumn<Place>("place");
        QTest::newRow("plan: changes, conflicts, warnings, note") << Place::PlanLines;
        QTest::newRow("profile preview from a file") << Place::ProfilePreview;
        QTest::newRow("service error card") << Place::ServiceError;
        QTest::newRow("node identity") << Place::NodeIdentity;
        QTest::newRow("MQTT user row") << Place::BrokerUser;
        QTest::newRow("archive rule row") << Place::ArchiveRule;
        QTest::newRow("server tunnel facts") << Place::ServerTunnel;
        QTest::newRow("message line, typed text") << Place::MessageLine;
        QTest::newRow("trend title and series") << Place::Trend;
        QTest::newRow("status strip tooltip") << Place::StatusToolTip;
        QTest::newRow("archive and broker log viewers") << Place::Viewers;
        QTest::newRow("server journal row") << Place::JournalRow;
        QTest::newRow("local traffic row") << Place::LocalTraffic;
    }

    void outsideTextShowsAsItsCharacters() {
        QFETCH(Place, place);
        const QList<Shown> texts = showing(place);
        // The loop below would pass on an empty list without checking anything, so an empty list
        // is a failure here.
        QVERIFY(!texts.isEmpty());
        // Asks whether the tags are contained and not whether the texts are equal, since places
        // such as the tooltip or the error message put their own words around them.
        for (const Shown& text : texts)
            QVERIFY2(text.text.contains(kMarkup),
                     qPrintable(text.where + QStringLiteral(" shows: ") + text.text));
    }
};

QTEST_MAIN(TestPlainText)
#include "test_plain_text.moc"

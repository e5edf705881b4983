/*
 * Checks Preferences against a real QSettings store: what an empty store reads as, whether written
 * values reach a second object, and how flags with odd stored values read. The tests share one
 * store, so each relies on init() having emptied it.
 */
#include "services/preferences.h"

#include <QSettings>
#include <QTest>

using namespace talvero;

class TestPreferences : public QObject {
    Q_OBJECT
private slots:
    // QTest calls this before every test function. The store is the user's own for these two
    // names, so running the tests erases whatever was kept there.
    void init() { QSettings("TALVERO", "TALVERO SCADA").clear(); }

    void defaults() {
        Preferences prefs;
        QVERIFY(!prefs.dashboardLink());
        QVERIFY(!prefs.clientInstanceId());
        QVERIFY(!prefs.clientRunIntent());
        QVERIFY(!prefs.localDemo());
        QCOMPARE(prefs.serverUrl(), QString("http://127.0.0.1:8787"));
        QCOMPARE(prefs.serverCa(), QString());
        QVERIFY(!prefs.portableClientRole());
    }

    void roundTripThroughTheStore() {
        {
            Preferences prefs;
            prefs.setDashboardLink(R"({"host":"127.0.0.1","port":1883})");
            prefs.setClientInstanceId("0123456789abcdef0123456789abcdef");
            prefs.setClientRunIntent(true);
            prefs.setLocalDemo(true);
            prefs.setServerUrl("https://127.0.0.1:8443");
            prefs.setServerCa("-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n");
            prefs.sync();
        }
        // The writing object is already destroyed, so the values cannot come from its members.
        Preferences again;
        QCOMPARE(*again.dashboardLink(), QString(R"({"host":"127.0.0.1","port":1883})"));
        QCOMPARE(*again.clientInstanceId(), QString("0123456789abcdef0123456789abcdef"));
        QVERIFY(again.clientRunIntent());
        QVERIFY(again.localDemo());
        QCOMPARE(again.serverUrl(), QString("https://127.0.0.1:8443"));
        QVERIFY(again.serverCa().startsWith("-----BEGIN CERTIFICATE-----\n"));
    }

    void damagedFlagsReadFalse() {
        QSettings raw("TALVERO", "TALVERO SCADA");
        raw.setValue("client_run_intent", "yes please");
        // A plain nonzero test would read 7 as true; the flag must still read false.
        raw.setValue("local_demo", 7);
        raw.sync();
        Preferences prefs;
        QVERIFY(!prefs.clientRunIntent());
        QVERIFY(!prefs.localDemo());
    }
};

QTEST_GUILESS_MAIN(TestPreferences)
#include "test_preferences.moc"

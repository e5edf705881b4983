/*
 * Turns the text of command line options into tag values and those values into the snapshot that a
 * drawing is painted from. The parsing functions check one option each and store numbers in the
 * request's map, with NaN for a missing reading and a later write replacing an earlier one.
 * buildSnapshot then reads the finished map, so it has to run after them. It either assembles
 * everything from the given values or applies them as changes to a snapshot of the local
 * simulation.
 */
#include "snapshot_options.h"

#include "common/failures.h"
#include "model/linux_demo.h"

#include <cmath>
#include <limits>

namespace talvero::render {

namespace {

// NaN is unequal to everything, itself included. Code below therefore tests for it with isfinite,
// and v == 1 is false for a missing value.
constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// Keys whose snapshot fields exist only when the source measures them.
bool isMeasurement(const std::string& key) {
    // rfind with position 0 tests the prefix only, so "low_a" matches and "xlow_a" does not. One
    // such key is enough to select the measured form, even when it came through --value.
    return key == tag::turbineRpm || key == tag::generatorRpm || key.rfind("low_", 0) == 0 ||
           key.rfind("high_", 0) == 0;
}

std::string keyOf(const QString& text) {
    return text.toStdString();
}

} // namespace

// The words for a missing value are compared after trimming and lowering the case. The error
// quotes the text as it was typed.
double parseReading(const QString& text, const QString& what) {
    const QString t = text.trimmed().toLower();
    if (t == QLatin1String("nan") || t == QLatin1String("missing") || t == QLatin1String("-"))
        return kMissing;
    bool ok = false;
    const double v = t.toDouble(&ok);
    if (!ok)
        throw Failure(QStringLiteral("%1: \"%2\" is not a number (or nan for a missing value)")
                          .arg(what, text));
    return v;
}

void addValue(SnapshotRequest& request, const QString& assignment) {
    const qsizetype eq = assignment.indexOf(QLatin1Char('='));
    // Rejects both a missing '=' (-1) and an empty key (0). The split is at the first '=', so
    // "t1=40" gives "t1" and 40, while a second '=' lands in the value and fails as a number.
    if (eq <= 0)
        throw Failure(QStringLiteral("--value: expected KEY=VALUE, got \"%1\"").arg(assignment));
    const std::string key = keyOf(assignment.left(eq).trimmed());
    if (demoTagIndex(key) < 0)
        throw Failure(
            QStringLiteral("--value: unknown tag key \"%1\"").arg(QString::fromStdString(key)));
    // buildSnapshot reads neither key, so a value accepted here would be dropped without notice.
    // The phase reaches the painter as a separate argument.
    if (key == tag::phase || key == tag::flow)
        throw Failure(QStringLiteral("--value: \"%1\" is not part of a plant snapshot%2")
                          .arg(QString::fromStdString(key),
                               key == tag::phase ? QStringLiteral(" (use --phase)") : QString()));
    request.values[key] = parseReading(assignment.mid(eq + 1),
                                       QStringLiteral("--value ") + QString::fromStdString(key));
}

void addSwitch(SnapshotRequest& request, const QString& assignment) {
    const qsizetype eq = assignment.indexOf(QLatin1Char('='));
    // Without an '=' or with nothing before it the id stays empty and goes through the same
    // isSwitchId test as a wrong name.
    const QString id = eq > 0 ? assignment.left(eq).trimmed() : QString();
    if (!isSwitchId(id))
        throw Failure(QStringLiteral("--switch: expected ID=closed|open|unknown with ID one "
                                     "of QF1, QS1, QF2, QS2, got \"%1\"")
                          .arg(assignment));
    const QString state = assignment.mid(eq + 1).trimmed().toLower();
    // Closed is 1, open is 0 and unknown is NaN. Unknown has to be stored rather than left out,
    // because an absent key keeps the simulation's own state. "on" and "off" are accepted too.
    double v;
    if (state == QLatin1String("closed") || state == QLatin1String("on"))
        v = 1;
    else if (state == QLatin1String("open") || state == QLatin1String("off"))
        v = 0;
    else if (state == QLatin1String("unknown"))
        v = kMissing;
    else
        throw Failure(QStringLiteral("--switch %1: state must be closed, open or unknown, got "
                                     "\"%2\"")
                          .arg(id, state));
    request.values[keyOf(id)] = v;
}

void addVoltages(SnapshotRequest& request, const std::array<const char*, 3>& keys,
                 const QString& list, const QString& option) {
    // split keeps empty parts, so "230,,231" passes the count and then fails in parseReading,
    // while "230,nan,231" marks the middle voltage missing.
    const QStringList parts = list.split(QLatin1Char(','));
    if (parts.size() != 3)
        throw Failure(
            QStringLiteral("%1: expected three voltages A,B,C, got \"%2\"").arg(option, list));
    // Values are stored one by one, so an error in the third leaves the first two in the request.
    // A caller that catches the exception should discard the request.
    for (int i = 0; i < 3; ++i)
        request.values[keys[i]] = parseReading(parts[i], option);
}

PlantSnapshot buildSnapshot(const SnapshotRequest& request) {
    bool measured = request.measured;
    // A single measurement key turns the whole snapshot into the measured form; everything not
    // given then becomes missing instead of simulated.
    for (const auto& [key, value] : request.values)
        measured = measured || isMeasurement(key);
    // given separates a key stored as NaN from one that is absent. value uses the fallback only
    // for an absent key, so a stored NaN comes through.
    auto given = [&](const char* key) { return request.values.count(key) > 0; };
    auto value = [&](const char* key, double fallback) {
        auto it = request.values.find(key);
        return it == request.values.end() ? fallback : it->second;
    };

    if (measured) {
        // As the page host assembles live data: every quantity present, missing ones NaN.
        std::set<QString> known;
        SwitchStates switches;
        for (const auto& entry : switchLabels) {
            // A switch that is missing or NaN is stored as false and left out of known. False
            // alone therefore does not mean open; the known set must be consulted as well.
            const double v = value(entry.id, kMissing);
            if (std::isfinite(v))
                known.insert(QString::fromUtf8(entry.id));
            switches[QString::fromUtf8(entry.id)] = v == 1;
        }
        const double turbine = value(tag::turbineRpm, kMissing);
        // An explicit running value wins over the speed. Without one, 480 rpm means running, and a
        // missing speed means standing still because NaN > 0 is false.
        const bool running = given(tag::running) ? value(tag::running, 0) == 1 : turbine > 0;
        std::array<double, 8> temperatures{};
        for (std::size_t i = 0; i < temperatures.size(); ++i)
            temperatures[i] = value(tag::bearings[i], kMissing);
        Voltages low{}, high{};
        for (std::size_t i = 0; i < 3; ++i) {
            low[i] = value(tag::low[i], kMissing);
            high[i] = value(tag::high[i], kMissing);
        }
        // Many neighbouring arguments are plain doubles, so the compiler cannot notice two that
        // are swapped. Model time falls back to 0, not NaN.
        return PlantSnapshot(
            turbine, value(tag::generatorRpm, kMissing), low, high, known,
            value(tag::distributorOpenPct, kMissing), value(tag::statorTemp, kMissing),
            value(tag::channel1OpenPct, kMissing), value(tag::channel2OpenPct, kMissing),
            value(tag::channel1Flow, kMissing), value(tag::channel2Flow, kMissing),
            value(tag::modelSeconds, 0), running, switches, temperatures);
    }

    // The snapshot is a local value, so the changes below do not reach the simulation. Speeds and
    // voltages are not handled here, since giving one would have selected the branch above.
    SimulationSource simulation;
    PlantSnapshot snapshot = simulation.snapshot();
    if (given(tag::running))
        snapshot.running = value(tag::running, 0) == 1;
    for (const auto& entry : switchLabels) {
        if (!given(entry.id))
            continue;
        const QString id = QString::fromUtf8(entry.id);
        const double v = value(entry.id, kMissing);
        snapshot.switches[id] = v == 1;
        if (!std::isfinite(v)) {
            // An absent set stands for all switches known. It must be filled with every id before
            // one is erased, or making QF1 unknown would make the others unknown too.
            if (!snapshot.knownSwitches) {
                snapshot.knownSwitches.emplace();
                for (const auto& other : switchLabels)
                    snapshot.knownSwitches->insert(QString::fromUtf8(other.id));
            }
            snapshot.knownSwitches->erase(id);
        }
    }
    // The current value is the fallback, so keys that were not given change nothing, while a given
    // NaN overwrites the simulated reading.
    for (std::size_t i = 0; i < snapshot.temperatures.size(); ++i)
        snapshot.temperatures[i] = value(tag::bearings[i], snapshot.temperatures[i]);
    snapshot.distributorOpenPct = value(tag::distributorOpenPct, snapshot.distributorOpenPct);
    snapshot.statorTemp = value(tag::statorTemp, snapshot.statorTemp);
    snapshot.channel1OpenPct = value(tag::channel1OpenPct, snapshot.channel1OpenPct);
    snapshot.channel2OpenPct = value(tag::channel2OpenPct, snapshot.channel2OpenPct);
    snapshot.channel1Flow = value(tag::channel1Flow, snapshot.channel1Flow);
    snapshot.channel2Flow = value(tag::channel2Flow, snapshot.channel2Flow);
    snapshot.modelSeconds = value(tag::modelSeconds, snapshot.modelSeconds);
    return snapshot;
}

} // namespace talvero::render

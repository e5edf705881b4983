#include "model/linux_demo.h"

#include "common/failures.h"
#include "common/json.h"

#include <algorithm>
#include <cmath>

namespace talvero {

namespace {

const QString kNotV4 = QStringLiteral("Нужен Linux-кадр v4: температура статора и два канала");
const QString kFrameId = QStringLiteral("Идентификатор кадра");
const QString kPeriod = QStringLiteral("Период сообщения");
const QString kExpired = QStringLiteral("Кадр просрочен или часы источника не согласованы");
const QString kMechanics = QStringLiteral("Дистрибьютор 0–100% и передача 1:5");
const QString kChannel = QStringLiteral("Открытие/расход независимого канала");
const QString kFlowSum = QStringLiteral("Суммарный расход каналов");
const QString kSwitchState = QStringLiteral("Состояние аппарата должно быть 0/1");
const QString kTempUnits = QStringLiteral("Единицы температуры");
const QString kMechUnits = QStringLiteral("Единицы механики");
const QString kVoltUnits = QStringLiteral("Фазное напряжение L–N");

// The widest date range a frame may carry: ±100 000 000 days around 1970.
constexpr double kMaxEpochMs = 8.64e15;
// A sender clock ahead by more than this is refused.
constexpr qint64 kMaxLeadMs = 5000;
constexpr double kMaxChannelFlow = 0.5;
constexpr double kFlowSumTolerance = 0.00021;
constexpr double kBeltTolerance = 0.01;

[[noreturn]] void fail(const QString& message) { throw FormatFailure(message); }

[[noreturn]] void typeError(const char* member, const char* expected) {
    throw Failure(QStringLiteral("Type error: \"%1\" is not %2")
                      .arg(QLatin1String(member), QLatin1String(expected)));
}

const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool stringEquals(const Json* value, std::string_view expected) {
    return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// Length in UTF-16 code units, the unit of the identifier limits.
qsizetype utf16Length(const std::string& utf8) { return QString::fromStdString(utf8).size(); }

class Units {
public:
    explicit Units(const Json* units) : units_(units) {}
    bool is(const char* key, std::string_view unit) const {
        if (!units_ || !units_->is_object())
            throw Failure(QStringLiteral("Lookup error: no \"units\" object for \"%1\"")
                              .arg(QLatin1String(key)));
        return stringEquals(member(*units_, key), unit);
    }

private:
    const Json* units_;
};

} // namespace

int demoTagIndex(std::string_view key) {
    for (std::size_t i = 0; i < demoTags.size(); ++i)
        if (key == demoTags[i])
            return static_cast<int>(i);
    return -1;
}

qint64 demoMaxAgeMs(double intervalSeconds) {
    return std::llround(std::clamp(3000.0 * intervalSeconds, 5000.0, 15000.0));
}

double LinuxDemoFrame::tag(std::string_view key) const {
    const int i = demoTagIndex(key);
    return i < 0 ? std::nan("") : tags[static_cast<std::size_t>(i)];
}

LinuxDemoFrame LinuxDemoFrame::parse(const QByteArray& text, const QString& topic,
                                     const QDateTime& now) {
    Json root;
    try {
        root = Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& error) {
        throw FormatFailure(QString::fromUtf8(error.what()));
    }
    if (!root.is_object())
        typeError("frame", "an object");

    const Json* station = member(root, "station");
    {
        const QString stationText =
            !station ? QStringLiteral("null")
            : station->is_string() ? qstr(station->get_ref<const std::string&>())
                                   : jsonText(*station);
        const Json* simulated = member(root, "simulated");
        if (!stringEquals(member(root, "schema"), kDemoSchema) || !simulated ||
            !simulated->is_boolean() || !simulated->get<bool>() ||
            !stringEquals(member(root, "source"), "linux-simulator") ||
            topic != QStringLiteral("demo/") + stationText + QStringLiteral("/snapshot"))
            fail(kNotV4);
    }

    LinuxDemoFrame frame;
    {
        const Json* sequence = member(root, "sequence");
        const Json* streamId = member(root, "stream_id");
        const Json* hostname = member(root, "hostname");
        if (!sequence || !(sequence->is_number_integer()) ||
            (sequence->is_number_unsigned() ? sequence->get<std::uint64_t>() < 1
                                            : sequence->get<std::int64_t>() < 1) ||
            !streamId || !streamId->is_string() ||
            utf16Length(streamId->get_ref<const std::string&>()) > 80 || !hostname ||
            !hostname->is_string() || utf16Length(hostname->get_ref<const std::string&>()) > 128)
            fail(kFrameId);
        frame.sequence = sequence->is_number_unsigned()
                             ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                   sequence->get<std::uint64_t>(), INT64_MAX))
                             : sequence->get<std::int64_t>();
        frame.streamId = qstr(streamId->get_ref<const std::string&>());
        frame.hostname = qstr(hostname->get_ref<const std::string&>());
    }

    const Json* interval = member(root, "interval_s");
    if (!interval || !interval->is_number())
        typeError("interval_s", "a number");
    frame.intervalSeconds = interval->get<double>();
    if (!std::isfinite(frame.intervalSeconds) || frame.intervalSeconds < 0.5 ||
        frame.intervalSeconds > 5)
        fail(kPeriod);

    {
        const qint64 maxAge = demoMaxAgeMs(frame.intervalSeconds);
        const Json* sentAt = member(root, "sent_at");
        if (!sentAt || !sentAt->is_number())
            typeError("sent_at", "a number");
        const double ms = std::round(sentAt->get<double>() * 1000.0);
        if (!std::isfinite(ms) || std::abs(ms) > kMaxEpochMs)
            throw Failure(QStringLiteral("Range error: \"sent_at\" is outside the date range"));
        const qint64 sentMs = static_cast<qint64>(ms);
        frame.sentAt = QDateTime::fromMSecsSinceEpoch(sentMs);
        const qint64 nowMs = now.toMSecsSinceEpoch();
        if (nowMs - sentMs > maxAge || sentMs - nowMs > kMaxLeadMs)
            fail(kExpired);
    }

    const Json* tags = member(root, "tags");
    if (!tags || !tags->is_object())
        typeError("tags", "an object");
    for (std::size_t i = 0; i < demoTags.size(); ++i) {
        const Json* value = member(*tags, demoTags[i]);
        double number = value && value->is_number() ? value->get<double>() : std::nan("");
        if (!std::isfinite(number))
            fail(QStringLiteral("Нет числового тега ") + QLatin1String(demoTags[i]));
        frame.tags[i] = number;
    }
    auto t = [&frame](const char* key) { return frame.tag(key); };

    const Units units(member(root, "units"));
    {
        const double distributor = t("distributor_open_pct");
        const Json* mechanics = member(root, "mechanics");
        const Json* belt = mechanics && mechanics->is_object() ? member(*mechanics, "belt_ratio")
                                                               : nullptr;
        if (!units.is("distributor_open_pct", "pct") || distributor < 0 || distributor > 100 ||
            !belt || !belt->is_number() || belt->get<double>() != 5.0 ||
            std::abs(t("generator_rpm") - 5 * t("turbine_rpm")) > kBeltTolerance)
            fail(kMechanics);
    }
    for (const auto& [openKey, flowKey] :
         {std::pair{"channel1_open_pct", "channel1_flow_m3_s"},
          std::pair{"channel2_open_pct", "channel2_flow_m3_s"}}) {
        const double open = t(openKey);
        const double flow = t(flowKey);
        if (!units.is(openKey, "pct") || !units.is(flowKey, "m3/s") || open < 0 || open > 100 ||
            flow < 0 || flow > kMaxChannelFlow)
            fail(kChannel);
    }
    if (std::abs(t("channel1_flow_m3_s") + t("channel2_flow_m3_s") - t("flow_m3_s")) >
        kFlowSumTolerance)
        fail(kFlowSum);
    for (const char* key : {"running", "QF1", "QS1", "QF2", "QS2"}) {
        const double state = t(key);
        if (state != 0 && state != 1)
            fail(kSwitchState);
    }
    for (const char* key : {"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8", "stator_temp"})
        if (!units.is(key, "degC"))
            fail(kTempUnits);
    if (!units.is("turbine_rpm", "rpm") || !units.is("generator_rpm", "rpm") ||
        !units.is("flow_m3_s", "m3/s"))
        fail(kMechUnits);
    for (const char* key : {"low_a", "low_b", "low_c", "high_a", "high_b", "high_c"})
        if (!units.is(key, "V_LN"))
            fail(kVoltUnits);

    if (!station->is_string())
        typeError("station", "a string");
    frame.station = qstr(station->get_ref<const std::string&>());
    return frame;
}

} // namespace talvero

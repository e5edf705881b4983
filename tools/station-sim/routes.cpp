#include "routes.h"

#include "request_members.h"

#include <httplib.h>

#include <thread>

namespace stationsim {

namespace {

constexpr int kMaxHangMs = 30000;

void send(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    response.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace),
                         "application/json");
}

void refuse(httplib::Response& response, int status, const std::string& message) {
    send(response, status, Json{{"error", message}});
}

std::string bearer(const httplib::Request& request) {
    const std::string header = request.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    return header.rfind(prefix, 0) == 0 ? header.substr(prefix.size()) : std::string();
}

// Runs one call under the station's lock and turns refusals into replies.
template <typename Call>
void answer(Station& station, httplib::Response& response, Call&& call) {
    try {
        std::lock_guard lock(station.mutex);
        send(response, 200, call());
    } catch (const Refusal& refusal) {
        refuse(response, refusal.status, refusal.what());
    } catch (const std::exception& error) {
        refuse(response, 500, std::string("Внутренняя ошибка сервера: ") + error.what());
    }
}

std::optional<Json> objectBody(const httplib::Request& request) {
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return std::nullopt;
    return body;
}

void sleepUnlessStopping(int ms, const FaultControls& faults) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!faults.stopping && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void installFaults(httplib::Server& server, Station& station, FaultControls& faults) {
    server.Get("/sim/not-json", [](const httplib::Request&, httplib::Response& response) {
        response.status = 200;
        response.set_content("ok, but not JSON", "text/plain");
    });
    server.Get("/sim/not-utf8", [](const httplib::Request&, httplib::Response& response) {
        response.status = 200;
        response.set_content("{\"error\":\"\xff\xfe\"}", "application/json");
    });
    server.Get("/sim/other/health", [](const httplib::Request&, httplib::Response& response) {
        send(response, 200, Json{{"product", "OTHER SCADA"}, {"version", "1"}});
    });
    server.Get("/sim/status", [](const httplib::Request& request, httplib::Response& response) {
        const int code = std::atoi(request.get_param_value("code").c_str());
        response.status = code >= 200 && code <= 599 ? code : 500;
        response.set_content(request.has_param("error")
                                 ? Json{{"error", request.get_param_value("error")}}.dump()
                                 : std::string("{}"),
                             "application/json");
    });
    server.Get("/sim/hang", [&faults](const httplib::Request& request, httplib::Response& response) {
        const int ms = std::clamp(std::atoi(request.get_param_value("ms").c_str()), 0, kMaxHangMs);
        sleepUnlessStopping(ms, faults);
        send(response, 200, Json::object());
    });
    server.Post("/sim/expire", [&station](const httplib::Request&, httplib::Response& response) {
        std::lock_guard lock(station.mutex);
        station.expireSessions();
        send(response, 200, Json::object());
    });
    server.Post("/sim/options", [&faults, &station](const httplib::Request& request, httplib::Response& response) {
        const auto body = objectBody(request);
        if (body && body->contains("state_delay_ms") && (*body)["state_delay_ms"].is_number_integer())
            faults.stateDelayMs = std::clamp((*body)["state_delay_ms"].get<int>(), 0, kMaxHangMs);
        if (body) {
            std::lock_guard lock(station.mutex);
            const Json& delay = member(*body, "archive_delay_ms");
            if (delay.is_number_integer())
                station.simFaults.archiveDelayMs = std::clamp(delay.get<int>(), 0, kMaxHangMs);
            const Json& report = member(*body, "report_expired");
            if (report.is_boolean())
                station.simFaults.reportExpired = report.get<bool>();
        }
        send(response, 200, Json::object());
    });
    server.Post("/sim/events", [&station](const httplib::Request& request, httplib::Response& response) {
        const auto body = objectBody(request);
        if (!body)
            return refuse(response, 400, "Тело запроса должно быть JSON-объектом");
        answer(station, response, [&] { return station.appendEvents(*body); });
    });
    server.Get("/sim/stats", [&faults](const httplib::Request&, httplib::Response& response) {
        std::string lastEvents;
        {
            std::lock_guard lock(faults.targetMutex);
            lastEvents = faults.lastEventsTarget;
        }
        send(response, 200,
             Json{{"state_requests", faults.stateRequests.load()},
                  {"max_concurrent_state", faults.maxStateInFlight.load()},
                  {"events_requests", faults.eventsRequests.load()},
                  {"last_events_target", lastEvents}});
    });
}

} // namespace

void installRoutes(httplib::Server& server, Station& station, FaultControls& faults,
                   bool withFaults) {
    // Headers and body go out as separate writes; without this, Nagle and delayed
    // ACKs add tens of milliseconds to every answer.
    server.set_tcp_nodelay(true);
    if (withFaults)
        installFaults(server, station, faults);

    server.Get("/health", [&station](const httplib::Request&, httplib::Response& response) {
        answer(station, response, [&] { return station.health(); });
    });
    server.Get("/state", [&station, &faults](const httplib::Request& request,
                                             httplib::Response& response) {
        ++faults.stateRequests;
        const int inFlight = ++faults.stateInFlight;
        for (int seen = faults.maxStateInFlight; inFlight > seen &&
                                                 !faults.maxStateInFlight.compare_exchange_weak(seen, inFlight);)
            ;
        if (const int delay = faults.stateDelayMs)
            sleepUnlessStopping(delay, faults);
        answer(station, response, [&] {
            station.requireSession(bearer(request));
            return station.state(request.get_param_value("client_id"));
        });
        --faults.stateInFlight;
    });
    server.Get("/events", [&station, &faults](const httplib::Request& request,
                                              httplib::Response& response) {
        ++faults.eventsRequests;
        {
            std::lock_guard lock(faults.targetMutex);
            faults.lastEventsTarget = request.target;
        }
        answer(station, response, [&] {
            station.requireSession(bearer(request));
            return station.events(request.get_param_value("category"),
                                  request.get_param_value("severity"),
                                  request.get_param_value("search"));
        });
    });
    server.Get("/archive", [&station](const httplib::Request& request, httplib::Response& response) {
        answer(station, response, [&] {
            station.requireSession(bearer(request));
            return station.archive();
        });
    });
    server.Get("/logs", [&station](const httplib::Request& request, httplib::Response& response) {
        answer(station, response, [&] {
            station.requireSession(bearer(request));
            return station.logs();
        });
    });
    server.Post("/login", [&station](const httplib::Request& request, httplib::Response& response) {
        const auto body = objectBody(request);
        if (!body)
            return refuse(response, 400, "Тело запроса должно быть JSON-объектом");
        answer(station, response, [&] { return station.login(*body); });
    });
    server.Post(R"(/.+)", [&station](const httplib::Request& request, httplib::Response& response) {
        const auto body = objectBody(request);
        if (!body)
            return refuse(response, 400, "Тело запроса должно быть JSON-объектом");
        answer(station, response, [&] { return station.call(request.path, bearer(request), *body); });
    });
    server.set_error_handler([](const httplib::Request& request, httplib::Response& response) {
        if (response.body.empty())
            refuse(response, response.status, "Нет такого метода API: " + request.path);
    });
}

} // namespace stationsim

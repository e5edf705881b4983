/*
 * Registers the HTTP handlers of the station on an httplib server. A typical handler takes the
 * bearer token and the JSON body from the request, then runs one Station method through answer(),
 * which holds the station's mutex and turns a thrown Refusal into an error reply. With faults on,
 * extra /sim/ routes change or read the shared FaultControls, and a post-routing hook can hold a
 * finished reply back. Registration order matters: the POST pattern at the end matches nearly any
 * path, so the specific POST routes must be installed before it.
 */
#include "routes.h"

#include "request_body.h"
#include "request_members.h"

#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace stationsim {

namespace {

// Ceiling for each delay a test may ask for, in milliseconds. Larger values are cut to 30000, so a
// mistaken number cannot park a server thread for longer than half a minute.
constexpr int kMaxHangMs = 30000;
// Request bodies: a few megabytes for every call; a server profile of up to 8 MiB
// (what the client's import reads) with the other members of its request for the
// two calls that carry one. Larger bodies are skipped unread and refused with 413.
constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;
// 8 MiB of profile plus 64 KiB for the remaining members: 8388608 + 65536 = 8454144 bytes. It must
// stay the larger of the two limits, because installRoutes() also hands it to the server as the
// limit for all bodies.
constexpr std::size_t kProfileBodyLimit = 8 * 1024 * 1024 + 64 * 1024;
constexpr int kMaxDeepLevels = 1'000'000;
// /sim/large: up to a gigabyte, made as it is sent.
constexpr std::size_t kMaxLargeBytes = std::size_t(1) << 30;
// Padding bytes per chunk of a chunked /sim/large reply, so memory use does not grow with the size
// asked for.
constexpr std::size_t kLargeChunk = 64 * 1024;

// Fills the reply; the network write happens after the handler returns. The replace mode swaps
// invalid UTF-8 for U+FFFD, where the default mode of dump() would throw and, on an error path,
// lose the reply itself.
void send(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    response.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace),
                         "application/json");
}

// Error replies share one shape, an object with a single "error" text, whatever the status.
void refuse(httplib::Response& response, int status, const std::string& message) {
    send(response, status, Json{{"error", message}});
}

// The limit goes by exact path: /profile/preview and /profile/apply get the large one,
// /profile/export the ordinary 4194304 bytes.
std::size_t bodyLimit(const std::string& path) {
    return path == "/profile/preview" || path == "/profile/apply" ? kProfileBodyLimit : kBodyLimit;
}

void refuseTooLarge(httplib::Response& response, std::size_t limit) {
    refuse(response, 413, "Тело запроса больше " + std::to_string(limit) + " байт");
}

// The prefix must match exactly, case and space included. Otherwise the token is empty, which no
// login hands out, so requireSession() refuses the call in the usual way.
std::string bearer(const httplib::Request& request) {
    const std::string header = request.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    return header.rfind(prefix, 0) == 0 ? header.substr(prefix.size()) : std::string();
}

// Runs one call under the station's lock and turns refusals into replies.
template <typename Call>
void answer(Station& station, httplib::Response& response, Call&& call) {
    // The lock lives inside the try block, so it is already released when a handler below writes
    // the refusal. Since the mutex is held for the whole call, the lambda must not lock it again
    // and should not wait for anything slow.
    try {
        std::lock_guard lock(station.mutex);
        send(response, 200, call());
    } catch (const Refusal& refusal) {
        // A Refusal carries its own status, such as 403 or 409; other standard exceptions become a
        // 500 in the next handler.
        refuse(response, refusal.status, refusal.what());
    } catch (const std::exception& error) {
        refuse(response, 500, std::string("Внутренняя ошибка сервера: ") + error.what());
    }
}

std::optional<Json> objectBody(const httplib::Request& request) {
    return parseRequestBody(request.body);
}

// Only with --faults, for tests that check what was (not) sent.
void countPost(FaultControls& faults, const std::string& path) {
    if (!faults.countPosts)
        return;
    // Has its own mutex because POST handlers run on several threads and this count is taken
    // outside the station's lock.
    std::lock_guard lock(faults.recordMutex);
    ++faults.posts[path];
}

// Sleeps in 20 ms steps so that setting `stopping` ends a long delay early instead of holding up
// the shutdown. The steady clock keeps the length right if the system time is changed meanwhile.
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
    // Written with set_content() directly: send() would replace the two invalid bytes and the
    // reply would become valid UTF-8.
    server.Get("/sim/not-utf8", [](const httplib::Request&, httplib::Response& response) {
        response.status = 200;
        response.set_content("{\"error\":\"\xff\xfe\"}", "application/json");
    });
    server.Get("/sim/other/health", [](const httplib::Request&, httplib::Response& response) {
        send(response, 200, Json{{"product", "OTHER SCADA"}, {"version", "1"}});
    });
    server.Get("/sim/status", [](const httplib::Request& request, httplib::Response& response) {
        const int code = std::atoi(request.get_param_value("code").c_str());
        // atoi gives 0 for a missing or non-numeric code, so those fall to 500 just as 99 or 600
        // do; code=404 is used as it stands.
        response.status = code >= 200 && code <= 599 ? code : 500;
        response.set_content(request.has_param("error")
                                 ? Json{{"error", request.get_param_value("error")}}.dump()
                                 : std::string("{}"),
                             "application/json");
    });
    // A reply nested `levels` deep inside an object, for clients' depth bounds.
    server.Get("/sim/deep", [](const httplib::Request& request, httplib::Response& response) {
        // The clamp comes before the cast, since a negative count turned into size_t would ask for
        // an enormous string. With levels=2 the reply is {"a":[[]]}.
        const auto levels = static_cast<std::size_t>(
            std::clamp(std::atoi(request.get_param_value("levels").c_str()), 0, kMaxDeepLevels));
        response.status = 200;
        response.set_content("{\"a\":" + std::string(levels, '[') + std::string(levels, ']') + "}",
                             "application/json");
    });
    // A JSON object of exactly `bytes` bytes ({"pad":"xx…"}, at least 10), sent with
    // its length or, with chunked=1, in chunks without one.
    server.Get("/sim/large", [](const httplib::Request& request, httplib::Response& response) {
        const long long asked = std::atoll(request.get_param_value("bytes").c_str());
        // Values below 10 are raised before the cast; a negative one would otherwise wrap to a
        // huge size and be clamped to a gigabyte instead of 10 bytes.
        const std::size_t bytes =
            std::clamp<std::size_t>(asked < 10 ? 10 : std::size_t(asked), 10, kMaxLargeBytes);
        response.status = 200;
        if (request.get_param_value("chunked") != "1") {
            // The opening {"pad":" takes 8 bytes and the closing quote and brace 2, which leaves
            // bytes - 10 for padding.
            response.set_content("{\"pad\":\"" + std::string(bytes - 10, 'x') + "\"}",
                                 "application/json");
            return;
        }
        // The provider is called again and again with the number of bytes already sent as
        // `offset`. It keeps no state of its own and works out from the offset alone which part
        // comes next.
        response.set_chunked_content_provider(
            "application/json", [bytes](std::size_t offset, httplib::DataSink& sink) {
                const std::size_t padEnd = bytes - 2; // then the closing quote and brace
                std::string chunk;
                std::size_t at = offset;
                if (at == 0) {
                    chunk = "{\"pad\":\"";
                    at = chunk.size();
                }
                if (at < padEnd) {
                    // For bytes=100000, padEnd is 99998. The first call sends 8 + 65536 = 65544
                    // bytes, the second sends the remaining 34454 of padding and the 2 closing
                    // bytes, which brings `at` to 100000.
                    const std::size_t count = std::min(kLargeChunk, padEnd - at);
                    chunk.append(count, 'x');
                    at += count;
                }
                if (at == padEnd) {
                    chunk += "\"}";
                    at = bytes;
                }
                if (!sink.write(chunk.data(), chunk.size()))
                    return false;
                // done() ends the chunked body. Without it the provider would be called again past
                // the end.
                if (at == bytes)
                    sink.done();
                return true;
            });
    });
    server.Get("/sim/hang", [&faults](const httplib::Request& request, httplib::Response& response) {
        const int ms = std::clamp(std::atoi(request.get_param_value("ms").c_str()), 0, kMaxHangMs);
        // Waits without the station's lock, so other calls go on being answered while this one
        // hangs.
        sleepUnlessStopping(ms, faults);
        send(response, 200, Json::object());
    });
    server.Post("/sim/expire", [&station](const httplib::Request&, httplib::Response& response) {
        std::lock_guard lock(station.mutex);
        station.expireSessions();
        send(response, 200, Json::object());
    });
    server.Post("/sim/options", [&faults, &station](const httplib::Request& request,
                                                    httplib::Response& response) {
        // A body that is not a JSON object is ignored and still answered with 200; likewise a
        // delay or flag of the wrong type leaves its setting unchanged.
        const auto body = objectBody(request);
        if (body && body->contains("state_delay_ms") && (*body)["state_delay_ms"].is_number_integer())
            faults.stateDelayMs = std::clamp((*body)["state_delay_ms"].get<int>(), 0, kMaxHangMs);
        if (body && body->contains("fail_saves") && (*body)["fail_saves"].is_boolean())
            station.failSaves = (*body)["fail_saves"].get<bool>();
        if (body) {
            std::lock_guard lock(station.mutex);
            const Json& delay = member(*body, "archive_delay_ms");
            if (delay.is_number_integer())
                station.simFaults.archiveDelayMs = std::clamp(delay.get<int>(), 0, kMaxHangMs);
            const Json& report = member(*body, "report_expired");
            if (report.is_boolean())
                station.simFaults.reportExpired = report.get<bool>();
            const Json& emptyPassword = member(*body, "empty_client_password");
            if (emptyPassword.is_boolean())
                station.simFaults.emptyClientPassword = emptyPassword.get<bool>();
            // member() returns null for an absent key, so a call that does not name archive_error
            // clears the stored error just as an explicit null does.
            const Json& archiveError = member(*body, "archive_error");
            if (archiveError.is_string() || archiveError.is_null())
                station.simFaults.archiveError =
                    archiveError.is_string() ? archiveError.get<std::string>() : std::string();
        }
        // These three members are replaced as a group. Naming only delay_ms empties the route, and
        // an empty route holds nothing back;
        // {"delay_route":"/archive","delay_ms":500,"delay_count":2} delays the next two /archive
        // replies.
        if (body && (body->contains("delay_route") || body->contains("delay_ms"))) {
            const Json& route = member(*body, "delay_route");
            const Json& delay = member(*body, "delay_ms");
            const Json& count = member(*body, "delay_count");
            std::lock_guard lock(faults.recordMutex);
            faults.delayRoute = route.is_string() ? route.get<std::string>() : std::string();
            faults.delayMs =
                delay.is_number_integer() ? std::clamp(delay.get<int>(), 0, kMaxHangMs) : 0;
            faults.delaysLeft = count.is_number_integer() ? std::max(count.get<int>(), 0) : -1;
        }
        send(response, 200, Json::object());
    });
    server.Post("/sim/events", [&station](const httplib::Request& request, httplib::Response& response) {
        const auto body = objectBody(request);
        if (!body)
            return refuse(response, 400, "Тело запроса должно быть JSON-объектом");
        answer(station, response, [&] { return station.appendEvents(*body); });
    });
    server.Post("/sim/vpn", [&station](const httplib::Request& request, httplib::Response& response) {
        const auto body = objectBody(request);
        if (!body)
            return refuse(response, 400, "Тело запроса должно быть JSON-объектом");
        // Locks by hand instead of using answer(), because setTunnel() returns no document to
        // send.
        std::lock_guard lock(station.mutex);
        station.setTunnel(*body);
        send(response, 200, Json::object());
    });
    server.Get("/sim/stats", [&faults, &station](const httplib::Request& request,
                                                 httplib::Response& response) {
        // The counters are read one by one while requests go on, so they need not belong to the
        // same instant.
        Json stats = Json{{"state_requests", faults.stateRequests.load()},
                          {"max_concurrent_state", faults.maxStateInFlight.load()},
                          {"events_requests", faults.eventsRequests.load()},
                          {"held_replies", faults.heldReplies.load()}};
        {
            std::lock_guard lock(faults.targetMutex);
            stats["last_events_target"] = faults.lastEventsTarget;
        }
        {
            // Each mutex here is released before the next is taken. /state takes the station's
            // mutex and then recordMutex, so holding them here in the opposite order could
            // deadlock.
            std::lock_guard lock(station.mutex);
            stats["bridge_password_sha256"] = station.bridgePasswordDigest();
        }
        std::lock_guard lock(faults.recordMutex);
        stats["posts"] = Json(faults.posts);
        if (request.has_param("token")) {
            // A token that has had no successful /state reply reports 0, and find() avoids adding
            // an entry for it.
            const auto it = faults.stateByToken.find(request.get_param_value("token"));
            stats["token_state_requests"] = it == faults.stateByToken.end() ? 0 : it->second;
        }
        send(response, 200, stats);
    });
    // Members merged into every later /state document (JSON merge patch: objects
    // merge member by member, null removes the member). Each call replaces the
    // previous overrides; {} removes them all.
    server.Post("/sim/state", [&faults](const httplib::Request& request, httplib::Response& response) {
        const auto body = objectBody(request);
        if (!body)
            return refuse(response, 400, "Тело запроса должно быть JSON-объектом");
        std::lock_guard lock(faults.recordMutex);
        faults.stateOverride = *body;
        send(response, 200, Json::object());
    });
}

} // namespace

void installRoutes(httplib::Server& server, Station& station, FaultControls& faults,
                   bool withFaults) {
    // Headers and body go out as separate writes; without this, Nagle and delayed
    // ACKs add tens of milliseconds to every answer.
    server.set_tcp_nodelay(true);
    // The server knows one limit for all routes, so it gets the larger one; the POST handlers
    // below check the smaller limit themselves.
    server.set_payload_max_length(kProfileBodyLimit);
    if (withFaults) {
        // Comes before the API routes so that POST /sim/... paths are matched before the general
        // POST pattern at the end.
        installFaults(server, station, faults);
        // After the route has made its reply, before it is sent.
        server.set_post_routing_handler(
            [&faults](const httplib::Request& request, httplib::Response&) {
                int delay = 0;
                {
                    // Only the decision is made under the mutex; sleeping while holding it would
                    // block the other handlers that record something.
                    std::lock_guard lock(faults.recordMutex);
                    if (!faults.delayRoute.empty() && request.path == faults.delayRoute &&
                        faults.delaysLeft != 0) {
                        delay = faults.delayMs;
                        // A count of 2 goes to 1 and then 0, after which replies pass at once. The
                        // value -1 is not counted down, so it holds back replies until the options
                        // change.
                        if (faults.delaysLeft > 0)
                            --faults.delaysLeft;
                    }
                }
                if (delay > 0) {
                    ++faults.heldReplies;
                    sleepUnlessStopping(delay, faults);
                    --faults.heldReplies;
                }
            });
    }
    faults.countPosts = withFaults;

    server.Get("/health", [&station](const httplib::Request&, httplib::Response& response) {
        answer(station, response, [&] { return station.health(); });
    });
    server.Get("/state", [&station, &faults](const httplib::Request& request,
                                             httplib::Response& response) {
        ++faults.stateRequests;
        const int inFlight = ++faults.stateInFlight;
        // Raises the recorded maximum without a lock. If another thread changes it first, the
        // failed exchange reloads `seen` and the loop compares again, so a smaller value cannot
        // overwrite a larger one.
        for (int seen = faults.maxStateInFlight; inFlight > seen &&
                                                 !faults.maxStateInFlight.compare_exchange_weak(seen, inFlight);)
            ;
        // The delay falls between counting the request and taking the station's lock, so parallel
        // requests overlap here and show up in the maximum.
        if (const int delay = faults.stateDelayMs)
            sleepUnlessStopping(delay, faults);
        const std::string token = bearer(request);
        answer(station, response, [&] {
            station.requireSession(token);
            Json document = station.state(request.get_param_value("client_id"));
            // Taken while answer() holds the station's mutex, which fixes the order of the two.
            // The override is merged into this reply's copy only; the station itself stays
            // unchanged.
            std::lock_guard lock(faults.recordMutex);
            if (!faults.stateOverride.empty())
                document.merge_patch(faults.stateOverride);
            return document;
        });
        // Refused requests are left out, so a token's count tells how many state documents it
        // received.
        if (response.status == 200) {
            std::lock_guard lock(faults.recordMutex);
            ++faults.stateByToken[token];
        }
        --faults.stateInFlight;
    });
    server.Get("/events", [&station, &faults](const httplib::Request& request,
                                              httplib::Response& response) {
        // Counted before the session check, so refused requests are included and their target is
        // recorded too.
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
    // Has its own route because login() needs no session, while the general route below leads to
    // dispatch(), which knows no /login path.
    server.Post("/login", [&station, &faults](const httplib::Request& request,
                                              httplib::Response& response) {
        if (request.body.size() > kBodyLimit)
            return refuseTooLarge(response, kBodyLimit);
        countPost(faults, request.path);
        const auto body = objectBody(request);
        if (!body)
            return refuse(response, 400, "Тело запроса должно быть JSON-объектом");
        answer(station, response, [&] { return station.login(*body); });
    });
    server.Post(R"(/.+)", [&station, &faults](const httplib::Request& request,
                                                httplib::Response& response) {
        // The size check comes before the count, so an oversized body is not recorded as a POST.
        if (request.body.size() > bodyLimit(request.path))
            return refuseTooLarge(response, bodyLimit(request.path));
        countPost(faults, request.path);
        const auto body = objectBody(request);
        if (!body)
            return refuse(response, 400, "Тело запроса должно быть JSON-объектом");
        answer(station, response, [&] { return station.call(request.path, bearer(request), *body); });
    });
    server.set_error_handler([](const httplib::Request& request, httplib::Response& response) {
        // httplib also calls this handler for error replies that a route has already filled in;
        // those keep their own message, and only empty ones get a text here.
        if (!response.body.empty())
            return;
        if (response.status == 413)
            refuseTooLarge(response, bodyLimit(request.path));
        else if (response.status == 400)
            refuse(response, 400, "Неверный HTTP-запрос");
        else
            refuse(response, response.status, "Нет такого метода API: " + request.path);
    });
}

} // namespace stationsim

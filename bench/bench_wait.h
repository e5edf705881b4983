#pragma once
// Runs a coroutine task to its end from a benchmark's main: the event loop
// turns until it is done (at most 10 minutes, so a store that never answers
// ends the run), then its value is returned or its failure rethrown.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <exception>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <utility>

namespace talvero::bench {

template <typename T> T wait(QCoro::Task<T> task) {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    [](QCoro::Task<T> inner, std::optional<T>& result, std::exception_ptr& failure,
       bool& doneFlag) -> QCoro::Task<> {
        try {
            result.emplace(co_await std::move(inner));
        } catch (...) {
            failure = std::current_exception();
        }
        doneFlag = true;
    }(std::move(task), value, error, done);
    QElapsedTimer limit;
    limit.start();
    while (!done && limit.elapsed() < 600'000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    if (!done)
        throw std::runtime_error("a task did not finish within 10 minutes");
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

inline void wait(QCoro::Task<> task) {
    wait([](QCoro::Task<> inner) -> QCoro::Task<int> {
        co_await std::move(inner);
        co_return 0;
    }(std::move(task)));
}

} // namespace talvero::bench

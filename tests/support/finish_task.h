#pragma once
// Runs a coroutine task to its end from a test: the event loop turns until it
// is done, then its value is returned or its failure rethrown.

#include "test_support.h"

#include <QtGlobal>
#include <chrono>
#include <exception>
#include <optional>
#include <qcoro/qcorotask.h>
#include <utility>

namespace talvero::testing {

template <typename T> T finish(QCoro::Task<T> task) {
    using namespace std::chrono_literals;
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
    if (!waitUntil([&] { return done; }, 60s))
        qFatal("a task did not finish within 60 s");
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

inline void finish(QCoro::Task<> task) {
    finish([](QCoro::Task<> inner) -> QCoro::Task<int> {
        co_await std::move(inner);
        co_return 0;
    }(std::move(task)));
}

} // namespace talvero::testing

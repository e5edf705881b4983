#pragma once
// Runs a coroutine to completion on the event loop for a test, rethrowing its failure
// (QCoro::waitFor would hang on a task that throws).

#include "common/failures.h"
#include "support/test_support.h"

#include <QString>
#include <chrono>
#include <exception>
#include <optional>
#include <qcoro/qcorotask.h>
#include <stdexcept>
#include <type_traits>

namespace talvero::testing {

template <typename T>
auto awaitTask(QCoro::Task<T>&& task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    using Stored = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
    struct State {
        bool done = false;
        std::exception_ptr error;
        Stored stored{};
    };
    auto state = std::make_shared<State>();
    auto run = [](QCoro::Task<T> inner, std::shared_ptr<State> s) -> QCoro::Task<> {
        try {
            if constexpr (std::is_void_v<T>)
                co_await std::move(inner);
            else
                s->stored = co_await std::move(inner);
        } catch (...) {
            s->error = std::current_exception();
        }
        s->done = true;
    };
    auto runner = run(std::move(task), state);
    if (!waitUntil([&] { return state->done; }, limit))
        throw std::runtime_error("the operation did not finish in time");
    if (state->error)
        std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->stored);
}

// The text form of the failure a task ends with; a null string when it succeeds.
template <typename T>
QString failureText(QCoro::Task<T>&& task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    try {
        awaitTask(std::move(task), limit);
    } catch (const std::exception& error) {
        return textForm(error);
    }
    return QString();
}

} // namespace talvero::testing

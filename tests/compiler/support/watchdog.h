// A bound for work that has none of its own: ends the test program with a message when
// what it watches has not ended within the time given, so that a loop that does not end
// (the IPS scheduler's stalls and backtracks, say) names itself instead of hanging the suite.
// One thread watches for the watchdog's whole life; watching a piece of work only sets a
// deadline, so it costs next to nothing per piece.
//
//   kqgtest::Watchdog watchdog;
//   {
//       const kqgtest::Watchdog::Watch watch(watchdog, "scheduling " + file, std::chrono::seconds(120));
//       ... the work ...
//   }
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kqgtest {

class Watchdog {
public:
    Watchdog() : thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Watches the work of its scope.
    class Watch {
    public:
        Watch(Watchdog& watchdog, std::string what, std::chrono::seconds limit) : watchdog_(watchdog) {
            const std::lock_guard<std::mutex> lock(watchdog_.mutex_);
            watchdog_.what_ = std::move(what);
            watchdog_.limit_ = limit;
            watchdog_.deadline_ = std::chrono::steady_clock::now() + limit;
            watchdog_.armed_ = true;
        }
        ~Watch() {
            const std::lock_guard<std::mutex> lock(watchdog_.mutex_);
            watchdog_.armed_ = false;
        }
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

    private:
        Watchdog& watchdog_;
    };

private:
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            wake_.wait_for(lock, std::chrono::seconds(1));
            if (armed_ && std::chrono::steady_clock::now() > deadline_) {
                std::fprintf(stderr, "%s did not end within %lld s\n", what_.c_str(),
                             static_cast<long long>(limit_.count()));
                std::abort();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    bool armed_ = false;
    std::string what_;
    std::chrono::seconds limit_{0};
    std::chrono::steady_clock::time_point deadline_;
    std::thread thread_;
};

}  // namespace kqgtest

// getaddrinfo() on a thread of its own, waited for with a time limit.
#include "net/name_lookup.h"

#include <netdb.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Abandoned look-ups beyond this many would only pile up threads behind a resolver that does not answer.
constexpr int max_running_lookups = 4;

std::atomic<int> running{0};

// Shared by the caller and the look-up thread; whichever lets go last frees it.
struct lookup_state {
    std::string name;
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    host_address_list found;
};

void look_up(const std::shared_ptr<lookup_state>& state) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
    addrinfo* result = nullptr;
    host_address_list found;
    if (getaddrinfo(state->name.c_str(), nullptr, &hints, &result) == 0) {
        for (const addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_addr != nullptr) {
                found.add(entry->ai_addr);
            }
        }
        freeaddrinfo(result);
    }
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->found = found;
        state->done = true;
    }
    state->answered.notify_all();
    --running;
}

// Starts the look-up thread with every signal blocked (it inherits the mask it is created with), so that
// no signal meant for the launcher is ever handled on it.
bool start_thread(const std::shared_ptr<lookup_state>& state) {
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    bool started = true;
    try {
        std::thread(look_up, state).detach();
    } catch (...) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return started;
}

}  // namespace

host_lookup_result lookup_host_name(const char* name, int ms, host_address_list* list) {
    if (++running > max_running_lookups) {
        --running;
        return host_lookup_busy;
    }
    auto state = std::make_shared<lookup_state>();
    state->name = name;
    if (!start_thread(state)) {
        --running;
        return host_lookup_unknown;
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    auto is_done = [&state] { return state->done; };
    if (ms < 0) {
        state->answered.wait(lock, is_done);
    } else if (!state->answered.wait_for(lock, std::chrono::milliseconds(ms), is_done)) {
        return host_lookup_timed_out;
    }
    for (int i = 0; i < state->found.count; ++i) {
        list->add(reinterpret_cast<const sockaddr*>(&state->found.addresses[i]));
    }
    return list->count > 0 ? host_lookup_found : host_lookup_unknown;
}

int running_name_lookups() {
    return running.load();
}

// A JACK client whose process callback does everything a process callback
// must not: allocate, lock, write. Run under the probe by the tests, so that
// the probe's zeros for tarnby live are known to mean something.
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<long> gCalls{0};
pthread_mutex_t gMutex = PTHREAD_MUTEX_INITIALIZER;
int gNull = -1;
// Kept where the optimiser cannot see it unused, so that the pair stays.
void* volatile gBlock = nullptr;

int misbehave(jack_nframes_t frames, void*) {
    gBlock = std::malloc(frames);
    pthread_mutex_lock(&gMutex);
    pthread_mutex_unlock(&gMutex);
    char byte = 0;
    ssize_t written = write(gNull, &byte, 1);
    (void)written;
    std::free(gBlock);
    ++gCalls;
    return 0;
}

} // namespace

int main() {
    gNull = open("/dev/null", O_WRONLY);
    jack_status_t status{};
    jack_client_t* client = jack_client_open("tarnby-probe-check", JackNoStartServer, &status);
    if (!client) {
        std::fprintf(stderr, "no JACK server\n");
        return 1;
    }
    jack_set_process_callback(client, misbehave, nullptr);
    if (jack_activate(client) != 0) return 1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (gCalls.load() < 20 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    jack_deactivate(client);
    jack_client_close(client);
    return gCalls.load() >= 20 ? 0 : 1;
}

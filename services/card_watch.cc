#include "services/card_watch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// How often a caller waiting for a read looks whether a stop was asked for.
constexpr std::chrono::milliseconds stop_poll{20};

std::atomic<bool> abandoned_reads{false};

// One call of the volume, made on the reading thread. Everything it touches lives in the
// shared state or in a buffer from make_card_buffer, so a call given up on harms nothing.
enum class CallKind { seek, read, read_alone, length, plain };

struct Call {
    CallKind kind = CallKind::read;
    void* buffer = nullptr;
    std::size_t size = 0;
    std::uint64_t offset = 0;
    PlainRead plain;               // the read of a plain call, with its results
    bool next_soon = true;         // the caller's next call will likely follow within the spin time
    // Results.
    std::size_t got = 0;
    bool error = false;
    bool ok = false;
    bool gone = false;
    std::int64_t nanoseconds = 0;  // how long the call took
};

// What the caller and the reading thread share; the thread holds it as long as it runs.
struct Shared {
    std::unique_ptr<CardVolume> volume;
    std::mutex mutex;
    std::condition_variable changed;
    Call call;
    std::atomic<int> phase{0};  // 0: no call, 1: a call is posted, 2: it is made
    std::atomic<bool> quit{false};
    std::unique_ptr<platform::ReadCanceller> canceller;  // ends a call the thread is blocked in, where it can
};

// Looks at `ready` for the spin time; true when it held.
template <typename Ready>
bool spin_until(Ready ready)
{
    const auto until = std::chrono::steady_clock::now() + card_watch_spin_time;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            platform::pause_in_wait_loop();
        }
        if (std::chrono::steady_clock::now() >= until) return ready();
    }
}

void make_call(CardVolume& volume, Call& call)
{
    const auto start = std::chrono::steady_clock::now();
    switch (call.kind) {
    case CallKind::seek:
        call.ok = volume.seek(call.offset);
        break;
    case CallKind::read:
        call.got = volume.read(call.buffer, call.size, call.error);
        break;
    case CallKind::read_alone:
        call.got = volume.read_alone(call.offset, call.buffer, call.size, call.error);
        break;
    case CallKind::length:
        call.ok = volume.length(call.offset);
        break;
    case CallKind::plain:
        make_plain_read(volume, call.plain);
        call.error = call.plain.error;
        break;
    }
    call.gone = call.error && volume.gone();
    call.nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

// The reading thread: makes each call posted, until told to quit.
void serve(std::shared_ptr<Shared> shared)
{
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->canceller = platform::make_read_canceller();
    }
    const auto posted = [&] { return shared->quit.load() || shared->phase.load() == 1; };
    bool look = true;
    for (;;) {
        if (!look || !spin_until(posted)) {
            std::unique_lock<std::mutex> lock(shared->mutex);
            shared->changed.wait(lock, posted);
        }
        if (shared->quit.load()) return;
        make_call(*shared->volume, shared->call);
        look = shared->call.next_soon;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->phase.store(2);
        }
        shared->changed.notify_all();
    }
}

class WatchedVolume final : public CardVolume {
public:
    WatchedVolume(std::unique_ptr<CardVolume> volume, StopCheck stop_requested)
        : shared_(std::make_shared<Shared>()), stop_requested_(std::move(stop_requested))
    {
        // Asked once here, before the reading thread owns the volume.
        sector_size_ = volume->sector_size();
        shared_->volume = std::move(volume);
    }

    std::size_t sector_size() override { return sector_size_; }

    ~WatchedVolume() override
    {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->quit.store(true);
        }
        shared_->changed.notify_all();
        // A thread still in a call that never returned is left to the end of the process, with the volume.
        if (abandoned_) thread_.detach();
        else thread_.join();
    }

    bool seek(std::uint64_t offset) override
    {
        Call call;
        call.kind = CallKind::seek;
        call.offset = offset;
        return run(call) && call.ok;
    }

    std::size_t read(void* buffer, std::size_t size, bool& error) override
    {
        Call call;
        call.buffer = buffer;
        call.size = size;
        if (!run(call)) {
            error = true;
            return 0;
        }
        error = error || call.error;
        return call.got;
    }

    std::size_t read_alone(std::uint64_t offset, void* buffer, std::size_t size, bool& error) override
    {
        Call call;
        call.kind = CallKind::read_alone;
        call.offset = offset;
        call.buffer = buffer;
        call.size = size;
        if (!run(call)) {
            error = true;
            return 0;
        }
        error = error || call.error;
        return call.got;
    }

    bool length(std::uint64_t& bytes) override
    {
        Call call;
        call.kind = CallKind::length;
        if (!run(call) || !call.ok) return false;
        bytes = call.offset;
        return true;
    }

    bool gone() override { return gone_; }
    bool abandoned() override { return abandoned_; }

    // Posts `call` to the reading thread; false when a call is in progress or the volume was abandoned.
    bool post(const Call& call)
    {
        if (abandoned_ || in_progress_) return false;
        if (!thread_.joinable()) thread_ = std::thread(serve, shared_);
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->call = call;
            shared_->phase.store(1);
        }
        shared_->changed.notify_all();
        in_progress_ = true;
        return true;
    }

    // Waits for the call posted last and gives it back in `call`, looking for it first when `soon`;
    // false when a stop came first (the call is then given up on).
    bool wait(Call& call, bool soon)
    {
        in_progress_ = false;
        const auto made = [&] { return shared_->phase.load() == 2; };
        if (!(soon && spin_until(made)) && !made()) {
            const auto since = std::chrono::steady_clock::now();
            std::unique_lock<std::mutex> lock(shared_->mutex);
            while (!shared_->changed.wait_for(lock, stop_poll, made)) {
                const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - since);
                if (stop_requested_ && stop_requested_(waited)) {
                    abandoned_ = true;
                    abandoned_reads.store(true);
                    if (shared_->canceller) shared_->canceller->cancel();
                    return false;
                }
            }
        }
        call = shared_->call;
        shared_->phase.store(0);
        gone_ = call.gone;
        return true;
    }

private:
    std::size_t sector_size_ = 512;  // the volume's, asked before its thread started
    // Makes `call` on the reading thread and waits for it; false when a stop came first, or came before.
    // The caller looks for the result before it sleeps: only it and the reading thread are busy.
    bool run(Call& call)
    {
        return post(call) && wait(call, true);
    }

    std::shared_ptr<Shared> shared_;
    StopCheck stop_requested_;
    std::thread thread_;
    bool abandoned_ = false;
    bool in_progress_ = false;
    bool gone_ = false;
};

}  // namespace

std::unique_ptr<CardVolume> watch_card_volume(std::unique_ptr<CardVolume> volume, StopCheck stop_requested)
{
    return std::make_unique<WatchedVolume>(std::move(volume), std::move(stop_requested));
}

bool start_plain_read(CardVolume& volume, const PlainRead& read, bool next_soon)
{
    auto* watched = dynamic_cast<WatchedVolume*>(&volume);
    if (watched == nullptr) return false;
    Call call;
    call.kind = CallKind::plain;
    call.plain = read;
    call.next_soon = next_soon;
    return watched->post(call);
}

void finish_plain_read(CardVolume& volume, PlainRead& read, std::int64_t& nanoseconds, bool soon)
{
    auto& watched = dynamic_cast<WatchedVolume&>(volume);
    Call call;
    if (!watched.wait(call, soon)) {
        read.got = 0;
        read.seeked = false;
        read.error = true;
        nanoseconds = 0;
        return;
    }
    read = call.plain;
    nanoseconds = call.nanoseconds;
}

bool card_read_abandoned() { return abandoned_reads.load(); }

IoBuffer make_card_buffer(std::size_t size)
{
    IoBuffer buffer = make_io_buffer(size);
    buffer.bytes.get_deleter().keep_when = card_read_abandoned;
    return buffer;
}

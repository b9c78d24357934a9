#include "engine/core/read_buffer.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

namespace updater::engine {
namespace {

// What the store keeps at most; past it a buffer handed back is freed. The scan needs two
// mebibytes, the release tool a quarter of one per core.
constexpr std::size_t KEEP_BYTES = std::size_t{64} << 20;

struct Kept {
    unsigned char* data;
    std::size_t size;
};

struct Store {
    std::mutex mutex;
    std::vector<Kept> free;
    std::size_t kept_bytes = 0; // of the buffers in `free`
};

// Never destroyed: a worker of a static object may still hand its buffer back at exit.
Store& store() {
    static Store* s = new Store;
    return *s;
}

} // namespace

ReadBuffer::ReadBuffer(std::size_t size) {
    size = std::max<std::size_t>(size, 1);
    Store& s = store();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // The smallest one that fits, so a small request leaves the large buffers to large ones.
        auto best = s.free.end();
        for (auto it = s.free.begin(); it != s.free.end(); ++it) {
            if (it->size >= size && (best == s.free.end() || it->size < best->size)) {
                best = it;
            }
        }
        if (best != s.free.end()) {
            data_ = best->data;
            size_ = best->size;
            s.kept_bytes -= best->size;
            s.free.erase(best);
            return;
        }
    }
    data_ = static_cast<unsigned char*>(::operator new(size));
    size_ = size;
}

ReadBuffer::~ReadBuffer() {
    Store& s = store();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.kept_bytes + size_ <= KEEP_BYTES) {
            try {
                s.free.push_back({data_, size_});
                s.kept_bytes += size_;
                return;
            } catch (const std::bad_alloc&) {
                // Freed below instead.
            }
        }
    }
    ::operator delete(data_);
}

} // namespace updater::engine

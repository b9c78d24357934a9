#pragma once

#include <cstddef>

namespace updater::engine {

// A buffer for large file reads, taken from a store the process keeps and handed back to it when
// done. A buffer of a mebibyte freed to the system (glibc maps blocks from 128 KiB and unmaps them
// on free; Windows' heap hands blocks from 512 KiB to VirtualAlloc) costs a fault per page on every
// later use, and on a virtual machine those faults cost more than hashing the bytes: a kept buffer
// stays mapped and warm from one scan to the next.
class ReadBuffer {
public:
    // At least `size` bytes.
    explicit ReadBuffer(std::size_t size);
    ~ReadBuffer();
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace updater::engine

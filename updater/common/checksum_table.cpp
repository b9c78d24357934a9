/*
 * Keeps pairs of texts in insertion order in a vector, with an open-addressed index of 64-bit
 * slots beside it. A slot holds the key's hash in its high half and the entry's position plus one
 * in its low half, so 0 means empty. The texts are views into either the shared text or blocks the
 * table owns, so entries, blocks and shared text have to move together. Inserting makes room in
 * the index before it probes, because a probe ends only at a match or an empty slot.
 */
#include "common/checksum_table.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

#if defined(_MSC_VER) && !defined(__clang__) && (defined(_M_X64) || defined(_M_IX86))
#include <xmmintrin.h>
#endif

namespace updater {
namespace {

constexpr std::size_t FIRST_BLOCK = 4096;
constexpr std::size_t LARGEST_BLOCK = std::size_t{1} << 20;
constexpr std::size_t FIRST_INDEX = 16;
// Entries whose slots are fetched from memory together.
constexpr std::size_t BATCH = 16;

// A hint to load the memory at `p` now: looked up one after another, slots of a large index each
// cost a wait for memory.
void prefetch(const void* p) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(p);
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
    _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
#else
    (void)p;
#endif
}

// Folds the upper half into the lower so that all bits count. The result both picks the slot and
// is stored in it.
std::uint32_t hash_of(std::string_view key) {
    const auto h = static_cast<std::uint64_t>(std::hash<std::string_view>{}(key));
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

std::uint32_t slot_hash(std::uint64_t slot) {
    return static_cast<std::uint32_t>(slot >> 32);
}

std::size_t slot_entry(std::uint64_t slot) {
    return static_cast<std::size_t>(slot & 0xffffffffu) - 1;
}

} // namespace

// The new table has no shared text yet, so store() copies each text into its own blocks and the
// copy does not depend on the other table's memory.
ChecksumTable::ChecksumTable(const ChecksumTable& other) {
    reserve(other.size());
    for (const auto& [key, value] : other.entries_) {
        insert_or_assign(key, value);
    }
}

// Moving the vectors leaves the text bytes where they are, so the views stay valid. The source
// also has to give up free_ and room_, or its next insert would write into a block that now
// belongs here.
ChecksumTable::ChecksumTable(ChecksumTable&& other) noexcept
    : entries_(std::move(other.entries_)), slots_(std::move(other.slots_)), blocks_(std::move(other.blocks_)),
      free_(std::exchange(other.free_, nullptr)), room_(std::exchange(other.room_, 0)),
      shared_(std::move(other.shared_)) {
    other.entries_.clear();
    other.slots_.clear();
    other.blocks_.clear();
}

ChecksumTable& ChecksumTable::operator=(const ChecksumTable& other) {
    // The full copy is built first, so an exception while copying leaves this table as it was.
    if (this != &other) {
        *this = ChecksumTable(other);
    }
    return *this;
}

ChecksumTable& ChecksumTable::operator=(ChecksumTable&& other) noexcept {
    if (this != &other) {
        entries_ = std::move(other.entries_);
        slots_ = std::move(other.slots_);
        blocks_ = std::move(other.blocks_);
        free_ = std::exchange(other.free_, nullptr);
        room_ = std::exchange(other.room_, 0);
        shared_ = std::move(other.shared_);
        other.entries_.clear();
        other.slots_.clear();
        other.blocks_.clear();
    }
    return *this;
}

void ChecksumTable::share(std::shared_ptr<const std::string> text) {
    // Existing entries may view the current shared text, and replacing it could free the memory
    // under them.
    if (!entries_.empty()) {
        throw std::logic_error("a checksum table takes a shared text only while it is empty");
    }
    shared_ = std::move(text);
}

bool ChecksumTable::in_shared(std::string_view text) const {
    if (!shared_) {
        return false;
    }
    // std::less orders pointers into unrelated memory, for which a plain < gives no guaranteed
    // answer. What counts is the address: equal text stored elsewhere is not shared.
    const std::less<const char*> before;
    const char* begin = shared_->data();
    const char* end = begin + shared_->size();
    return !before(text.data(), begin) && !before(end, text.data() + text.size());
}

std::string_view ChecksumTable::store(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    if (in_shared(text)) {
        return text;
    }
    // Blocks double from 4 KiB and reach 1 MiB at the ninth. Limiting the shift to 8 keeps it from
    // overflowing however many blocks there are.
    const std::size_t block = std::min(FIRST_BLOCK << std::min<std::size_t>(blocks_.size(), 8), LARGEST_BLOCK);
    char* at = nullptr;
    if (text.size() > block / 4) {
        // A long text gets a block of its own; the newest block keeps its free end.
        blocks_.emplace_back(new char[text.size()]);
        at = blocks_.back().get();
    } else {
        // The rest of the previous block is given up here. Only texts of at most a quarter block
        // get this far, which bounds the loss.
        if (text.size() > room_) {
            blocks_.emplace_back(new char[block]);
            free_ = blocks_.back().get();
            room_ = block;
        }
        at = free_;
        free_ += text.size();
        room_ -= text.size();
    }
    std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
}

// Returns the key's slot, or the empty one where it belongs. The mask needs a power of two as the
// slot count, and the loop needs at least one empty slot to end. Comparing hashes first avoids
// most reads of key text.
std::size_t ChecksumTable::probe(std::string_view key, std::uint32_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint64_t slot = slots_[i];
        if (slot == 0 || (slot_hash(slot) == hash && entries_[slot_entry(slot)].first == key)) {
            return i;
        }
    }
}

void ChecksumTable::grow_index(std::size_t capacity) {
    std::vector<std::uint64_t> old(capacity, 0);
    old.swap(slots_);
    const std::size_t mask = capacity - 1;
    for (const std::uint64_t slot : old) {
        if (slot != 0) {
            // The stored hash is enough to place a slot again, and keys are already distinct, so
            // no text is read.
            std::size_t i = slot_hash(slot) & mask;
            while (slots_[i] != 0) {
                i = (i + 1) & mask;
            }
            slots_[i] = slot;
        }
    }
}

void ChecksumTable::reserve(std::size_t n) {
    entries_.reserve(n);
    if (n > entries_.size()) {
        make_room(n - entries_.size());
    }
}

// Counts each new pair as a new key, even if it later overwrites one. With 8 entries in 16 slots,
// one more needs 18, so the index doubles to 32.
void ChecksumTable::make_room(std::size_t more) {
    std::size_t capacity = slots_.empty() ? FIRST_INDEX : slots_.size();
    // At most half the slots in use keeps the probes short.
    while (capacity < 2 * (entries_.size() + more)) {
        capacity *= 2;
    }
    if (capacity != slots_.size()) {
        grow_index(capacity);
    }
}

void ChecksumTable::insert_or_assign(std::string_view key, std::string_view value) {
    make_room(1);
    insert_hashed(key, value, hash_of(key));
}

void ChecksumTable::insert_or_assign(const EntryView* entries, std::size_t count) {
    std::uint32_t hashes[BATCH];
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(BATCH, count - done);
        // Room for the whole batch comes first: growing halfway would change the mask and make the
        // prefetched addresses useless. 20 entries are handled as 16 and then 4.
        make_room(n);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t k = 0; k < n; ++k) {
            hashes[k] = hash_of(entries[done + k].first);
            prefetch(&slots_[hashes[k] & mask]);
        }
        // Goes in the given order, so the last value wins when a key occurs twice.
        for (std::size_t k = 0; k < n; ++k) {
            insert_hashed(entries[done + k].first, entries[done + k].second, hashes[k]);
        }
        done += n;
    }
}

void ChecksumTable::insert_hashed(std::string_view key, std::string_view value, std::uint32_t hash) {
    const std::size_t i = probe(key, hash);
    if (slots_[i] != 0) {
        std::string_view& held = entries_[slot_entry(slots_[i])].second;
        // A shared text is never written to, and a value already inside it needs no copy, so both
        // cases go to store(). So does a longer value, for which the old room is too small.
        if (!value.empty() && value.size() <= held.size() && !in_shared(held) && !in_shared(value)) {
            // The old text's room is this table's own: overwrite it in place.
            char* at = const_cast<char*>(held.data());
            // The new value may be a view of the very bytes being overwritten, so the ranges can
            // overlap.
            std::memmove(at, value.data(), value.size());
            held = {at, value.size()};
        } else {
            held = store(value);
        }
        return;
    }
    // Position plus one has to fit in the low 32 bits of a slot.
    if (entries_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
        throw std::length_error("checksum table full");
    }
    entries_.emplace_back(store(key), store(value));
    // Runs after the entry is added, so size() is already its position plus one: the first entry
    // is stored as 1 and slot_entry turns that back into 0.
    slots_[i] = (std::uint64_t{hash} << 32) | entries_.size();
}

// The pointer leads into entries_, so an insert that makes the vector grow invalidates it.
const std::string_view* ChecksumTable::find(std::string_view key) const {
    // With no slots the mask would wrap around and the probe would read outside the vector.
    if (slots_.empty()) {
        return nullptr;
    }
    const std::uint64_t slot = slots_[probe(key, hash_of(key))];
    return slot == 0 ? nullptr : &entries_[slot_entry(slot)].second;
}

std::vector<ChecksumTable::Entry> ChecksumTable::entries() const {
    std::vector<Entry> out;
    out.reserve(entries_.size());
    for (const auto& [key, value] : entries_) {
        out.emplace_back(key, value);
    }
    return out;
}

// These are views, usable only while the table's blocks and shared text exist. The order is that
// of first insertion, since overwriting a value keeps the entry's place.
std::vector<std::string_view> ChecksumTable::keys() const {
    std::vector<std::string_view> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) {
        out.push_back(entry.first);
    }
    return out;
}

} // namespace updater

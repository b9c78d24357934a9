#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace updater {

// Insertion-ordered map from relative path to checksum text, looked up by exact key.
// Compact, since a manifest may list millions of files: every text is held once, in large blocks
// that never move, and the index is a flat array of 8-byte slots.
class ChecksumTable {
public:
    using Entry = std::pair<std::string, std::string>;
    using EntryView = std::pair<std::string_view, std::string_view>;
    using const_iterator = std::vector<EntryView>::const_iterator;

    ChecksumTable() = default;
    ChecksumTable(const ChecksumTable& other);
    ChecksumTable(ChecksumTable&& other) noexcept;
    ChecksumTable& operator=(const ChecksumTable& other);
    ChecksumTable& operator=(ChecksumTable&& other) noexcept;
    ~ChecksumTable() = default;

    // A new key goes to the end; an existing key keeps its position and takes the new value.
    void insert_or_assign(std::string_view key, std::string_view value);
    // The same for each of `count` entries in turn; faster for many, since the index is looked up
    // for several at once.
    void insert_or_assign(const EntryView* entries, std::size_t count);

    // The value stored for `key`, or nullptr; valid until the table next changes.
    const std::string_view* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void reserve(std::size_t n);

    // Entries as views; a key's view lives as long as the table, a value's until it is replaced.
    // Shares `text` with the still empty table: keys and values that lie inside it are held as
    // views into it instead of copies. A copy of the table holds copies again.
    void share(std::shared_ptr<const std::string> text);

    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    // Copies of the entries, for tests and small tables.
    std::vector<Entry> entries() const;
    std::vector<std::string_view> keys() const;

    friend bool operator==(const ChecksumTable& a, const ChecksumTable& b) { return a.entries_ == b.entries_; }
    friend bool operator!=(const ChecksumTable& a, const ChecksumTable& b) { return !(a == b); }

private:
    std::string_view store(std::string_view text);
    bool in_shared(std::string_view text) const;
    // The slot that holds `key`, or the empty slot where it would go.
    std::size_t probe(std::string_view key, std::uint32_t hash) const;
    void make_room(std::size_t more);
    void grow_index(std::size_t capacity);
    void insert_hashed(std::string_view key, std::string_view value, std::uint32_t hash);

    std::vector<EntryView> entries_;
    // Each slot: the key's 32-bit hash above, its entry's position + 1 below; 0 when empty.
    std::vector<std::uint64_t> slots_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr; // the unused end of the newest block
    std::size_t room_ = 0;
    std::shared_ptr<const std::string> shared_;
};

} // namespace updater

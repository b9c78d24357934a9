#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace updater {

// Insertion-ordered map from relative path to checksum text, looked up by exact key.
class ChecksumTable {
public:
    using Entry = std::pair<std::string, std::string>;
    using const_iterator = std::vector<Entry>::const_iterator;

    // A new key goes to the end; an existing key keeps its position and takes the new value.
    void insert_or_assign(std::string key, std::string value);

    const std::string* find(const std::string& key) const;
    bool contains(const std::string& key) const { return index_.count(key) != 0; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void reserve(std::size_t n);

    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<std::string> keys() const;

    friend bool operator==(const ChecksumTable& a, const ChecksumTable& b) { return a.entries_ == b.entries_; }
    friend bool operator!=(const ChecksumTable& a, const ChecksumTable& b) { return !(a == b); }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

} // namespace updater

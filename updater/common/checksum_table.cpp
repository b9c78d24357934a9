#include "common/checksum_table.h"

namespace updater {

void ChecksumTable::insert_or_assign(std::string key, std::string value) {
    auto [it, inserted] = index_.try_emplace(std::move(key), entries_.size());
    if (inserted) {
        entries_.emplace_back(it->first, std::move(value));
    } else {
        entries_[it->second].second = std::move(value);
    }
}

const std::string* ChecksumTable::find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
}

void ChecksumTable::reserve(std::size_t n) {
    entries_.reserve(n);
    index_.reserve(n);
}

std::vector<std::string> ChecksumTable::keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) {
        out.push_back(e.first);
    }
    return out;
}

} // namespace updater

#pragma once

#include <map>
#include <string>

namespace updater::test {

// A test host's handlers by path: an exact match first, else the longest matching prefix. Not
// locked: its host guards it with its own lock.
template <typename Handler> struct Routes {
    std::map<std::string, Handler> exact;
    std::map<std::string, Handler> prefixes;

    // An empty handler when no path matches.
    Handler find(const std::string& path) const {
        if (const auto it = exact.find(path); it != exact.end()) {
            return it->second;
        }
        const Handler* best = nullptr;
        std::size_t best_len = 0;
        for (const auto& [prefix, handler] : prefixes) {
            if (path.compare(0, prefix.size(), prefix) == 0 && (best == nullptr || prefix.size() > best_len)) {
                best = &handler;
                best_len = prefix.size();
            }
        }
        return best != nullptr ? *best : Handler();
    }
};

} // namespace updater::test

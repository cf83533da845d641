// Watching a store that announces nothing: a backend keeps a cheap change mark (a value that
// moves whenever another connection may have written) and the version of every stored path
// as it last saw them. take_changes reads the mark; only when it moved does it read the
// versions again, and every path whose version differs from the one seen before (written,
// removed, new) is one change, however many writes it took: writes coalesce per path.
//
// The backend's own writes are noted here as they commit, so that they never show as changes:
// a watch reports what other connections wrote (other processes and other backend objects of
// this process alike), never what went through the watching object itself. Notes made inside
// a batch wait for its end and are dropped when it is rolled back.
//
// The mark must be read before the versions: a write that lands between the two moves the
// mark again, so it is seen at the latest by the next call.
#ifndef PELK_PELK_CHANGE_POLL_H
#define PELK_PELK_CHANGE_POLL_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "chd/core/core_uuid.h"
#include "chd/pelk/pelk_store.h"

class Pelk_change_poll {
  public:
    using Versions = std::map<std::string, Core_uuid>;

    bool watching() const { return watching_; }

    // From now on, changes are counted against versions, read after mark.
    void start(std::string mark, Versions versions) {
        mark_ = std::move(mark);
        seen_ = std::move(versions);
        watching_ = true;
    }

    bool moved(std::string const& mark) const { return mark != mark_; }

    // Appends every path whose version in now differs from the one seen; now becomes the
    // versions seen, mark the mark seen.
    void take(std::string mark, Versions now, std::vector<Pelk_change>& out) {
        auto a = seen_.begin();
        auto b = now.begin();
        while (a != seen_.end() || b != now.end()) {
            if (b == now.end() || (a != seen_.end() && a->first < b->first)) {
                out.push_back({a->first, Core_uuid()});  // removed
                ++a;
            } else if (a == seen_.end() || b->first < a->first) {
                out.push_back({b->first, b->second});  // new
                ++b;
            } else {
                if (a->second != b->second)
                    out.push_back({b->first, b->second});
                ++a;
                ++b;
            }
        }
        mark_ = std::move(mark);
        seen_ = std::move(now);
    }

    // This connection stored version at path (nil: removed it).
    void note(std::string const& path, Core_uuid const& version) {
        if (!watching_)
            return;
        if (holding_ > 0) {
            held_.emplace_back(path, version);
            return;
        }
        apply(path, version);
    }

    // A batch opens; its notes wait for settle.
    void hold() { ++holding_; }
    // The outermost batch ended: its notes count when it committed.
    void settle(bool committed) {
        if (holding_ == 0 || --holding_ > 0)
            return;
        if (committed)
            for (auto const& n : held_) apply(n.first, n.second);
        held_.clear();
    }

  private:
    void apply(std::string const& path, Core_uuid const& version) {
        if (version == Core_uuid())
            seen_.erase(path);
        else
            seen_[path] = version;
    }

    bool watching_ = false;
    std::string mark_;
    Versions seen_;
    int holding_ = 0;
    std::vector<std::pair<std::string, Core_uuid>> held_;
};

#endif

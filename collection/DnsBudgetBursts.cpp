#include "collection/DnsBudgetBursts.h"

#include <algorithm>

namespace gardelin {

std::optional<DnsBudgetBursts::Line> DnsBudgetBursts::Started(uint32_t pid, uint64_t overBefore, uint64_t nowMs) {
    std::optional<Line> ended;
    auto found = std::find_if(watched_.begin(), watched_.end(), [&](const Watch& watch) { return watch.pid == pid; });
    if (found != watched_.end()) {
        // The quiet second between the two bursts fell between two looks.
        const uint64_t until = std::max({found->lastOver, found->toldOver, overBefore});
        ended = Line{Line::kEnded, pid, until - found->toldOver, until - found->firstOver};
        watched_.erase(found);
    }
    if (watched_.size() < kMaxWatched) {
        // The first lookup over budget is told by the caller's line.
        watched_.push_back({pid, overBefore, overBefore + 1, overBefore + 1, nowMs});
    }
    return ended;
}

std::vector<DnsBudgetBursts::Line> DnsBudgetBursts::Due(uint64_t nowMs, const BudgetOf& budgetOf) {
    std::vector<Line> lines;
    for (auto watch = watched_.begin(); watch != watched_.end();) {
        uint64_t over = watch->lastOver;
        uint64_t quietMs = 0;
        const bool known = budgetOf && budgetOf(watch->pid, &over, &quietMs);
        over = std::max(over, watch->lastOver);
        watch->lastOver = over;
        if (!known || quietMs >= kEndQuietMs) {
            lines.push_back({Line::kEnded, watch->pid, over - watch->toldOver, over - watch->firstOver});
            watch = watched_.erase(watch);
            continue;
        }
        if (nowMs - watch->lastLineMs >= kOngoingIntervalMs && over > watch->toldOver) {
            lines.push_back({Line::kOngoing, watch->pid, over - watch->toldOver, over - watch->firstOver});
            watch->toldOver = over;
            watch->lastLineMs = nowMs;
        }
        ++watch;
    }
    return lines;
}

}  // namespace gardelin

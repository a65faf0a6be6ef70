#pragma once
// VH::Node: a found node as the engine hands it to the user interface, a
// copy of the node's NodeInfo and its name.

#include <cstdint>
#include <ctime>
#include <string>

#include "engine/media/fs_registry.h"

namespace VH {

class Node {
public:
    // A null info gives a node of zeros with an empty name.
    explicit Node(const NodeInfo* info);

    uint64_t key() const { return info_.keynum; }
    const std::string& name() const { return name_; }
    bool isDirectory() const { return (info_.flags & NODE_FOLDER) != 0; }
    int64_t numChildren() const { return info_.num_children; }
    // Both -1 for a directory, whatever its record holds.
    int64_t dataSize() const;
    int64_t resourceSize() const;
    unsigned selection() const { return info_.flags & NODE_SELECTION_MASK; }
    bool isHidden() const { return (info_.flags & NODE_HIDDEN) != 0; }
    uint32_t typeCode() const { return info_.type; }
    // The four-character code as MacRoman text, cut at its first zero byte.
    std::string typeCodeString() const;
    time_t date() const { return static_cast<time_t>(info_.modified); }

    // Copies the record out (nothing for a null buffer).
    void copyInfo(NodeInfo* out) const;
    // Replaces the record and the name (nothing for a null info).
    void update(const NodeInfo* info);

private:
    NodeInfo info_;
    std::string name_;
};

}  // namespace VH

/*
 * Keeps a private copy of an engine record; update renews the record and the separate name string
 * together.
 */
#include "engine/service/node.h"

#include <cstring>

#include "utility/text.h"

namespace VH {

Node::Node(const NodeInfo* info)
{
    // update returns early on a null info, so the zeros must already be there.
    std::memset(&info_, 0, sizeof info_);
    update(info);
}

int64_t Node::dataSize() const
{
    return isDirectory() ? -1 : static_cast<int64_t>(info_.data_size);
}

int64_t Node::resourceSize() const
{
    return isDirectory() ? -1 : static_cast<int64_t>(info_.rsrc_size);
}

std::string Node::typeCodeString() const
{
    char bytes[4];
    int n = 0;
    // Highest byte first: 0x54455854 gives TEXT.
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = static_cast<char>((info_.type >> shift) & 0xff);
        if (c == 0)
            break;
        bytes[n++] = c;
    }
    return orvane::string_from_encoding(bytes, orvane::kEncodingMacRoman, n);
}

void Node::copyInfo(NodeInfo* out) const
{
    if (out)
        std::memcpy(out, &info_, sizeof info_);
}

void Node::update(const NodeInfo* info)
{
    if (!info)
        return;
    std::memcpy(&info_, info, sizeof info_);
    // strnlen bounds the read when the name fills its array without a closing zero.
    name_.assign(info_.name, strnlen(info_.name, sizeof info_.name));
}

}  // namespace VH

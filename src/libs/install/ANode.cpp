/*
 * Creates archive tree nodes, refusing any kind but file or folder.
 */
#include "install/ANode.h"

namespace bw::bm::install::data {

ANode::Ptr ANode::makeNode(const std::string& name, int kind) {
    if (kind != kFileNode && kind != kDirectoryNode) throw install_exception("Logic error: unknown ANode kind");
    // make_shared cannot reach ANode's protected constructor; this local type can.
    struct Made : ANode {
        Made(const std::string& n, int k) : ANode(n, k) {}
    };
    return std::make_shared<Made>(name, kind);
}

}  // namespace bw::bm::install::data

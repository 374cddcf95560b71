// The stand-in's resource plans (343), consumer tree (67) and plan groups (337),
// all served from the configuration.
#include <map>
#include <memory>

#include "sim/dakkd/sim.h"
#include "wire/consumer.h"
#include "wire/resplan.h"

namespace sim {

namespace {

// Escapes the five characters that XML reserves, so that a value can stand between double quotes.
// Each input character is looked at once, so the ampersands added here are not escaped again:
// a"b&c becomes a&quot;b&amp;c.
std::string xmlAttr(const std::string &v)
{
    std::string out;
    for (char ch : v) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += ch;
        }
    }
    return out;
}

// One consumer with its sub-consumers; a std::map keeps siblings in byte order.
struct ConsumerNode {
    std::map<std::string, std::unique_ptr<ConsumerNode>> children;
};

// Writes the children of n, not n itself, so the nameless root leaves no element. depth counts
// indent steps of two spaces; a child without children becomes a self-closed element, any other
// recurses one step deeper.
void writeNodes(const ConsumerNode &n, int depth, std::string &out)
{
    for (const auto &kv : n.children) {
        std::string indent(static_cast<size_t>(2 * depth), ' ');
        out += indent + "<Consumer ConsumerName=\"" + xmlAttr(kv.first) + "\"";
        if (kv.second->children.empty()) {
            out += "/>\n";
            continue;
        }
        out += ">\n";
        writeNodes(*kv.second, depth + 1, out);
        out += indent + "</Consumer>\n";
    }
}

}  // namespace

// Merges the paths into one tree and prints it. Paths that share a beginning share nodes: "/A/B"
// and "/A/C" give one A holding B and C, and a path listed twice changes nothing.
std::string consumerTreeXml(const std::vector<std::string> &paths)
{
    ConsumerNode root;
    for (const auto &p : paths) {
        ConsumerNode *at = &root;
        // Skips the leading slash. For "/A/B" the loop cuts "A" (end 2), moves to 3, finds no
        // further slash and cuts "B" (end 4), then stops at 5.
        size_t pos = 1;
        while (pos <= p.size()) {
            size_t end = p.find('/', pos);
            if (end == std::string::npos)
                end = p.size();
            // operator[] makes an empty slot for a new name, which is filled next; a known name
            // yields the node that an earlier path made.
            auto &child = at->children[p.substr(pos, end - pos)];
            if (!child)
                child = std::make_unique<ConsumerNode>();
            at = child.get();
            pos = end + 1;
        }
    }
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<DistributionPolicyConfiguration>\n  <ConsumerHierarchy>\n";
    // Depth 2 indents by four spaces, one step inside ConsumerHierarchy.
    writeNodes(root, 2, out);
    out += "  </ConsumerHierarchy>\n</DistributionPolicyConfiguration>\n";
    return out;
}

void onResourcePlan(Server &s, chanRecord *ch, chanBuffer *b, header &h)
{
    kiv_resplanreq rq{};
    bool ok = decodeBody(b, h, [&](XDR *x) { return xdr_kiv_resplanreq(x, &rq, &h); });
    std::string name = ok && rq.planName != nullptr ? rq.planName : "";
    // Runs after a failed decode too, so that strings read before the failure are released. The
    // name was copied above because this frees it.
    kiv::xdrFree<xdr_kiv_resplanreq>(&rq, &h);
    if (!ok) {
        reply(s, ch, 110, 3);
        return;
    }
    auto it = s.conf.plans.find(name);
    if (it == s.conf.plans.end()) {
        reply(s, ch, h.operation + 1, 191);
        return;
    }
    // Points into the configuration and is only read while encoding, so it must not be freed.
    char *text = const_cast<char *>(it->second.c_str());
    BodyFn body = [&](XDR *x, header *) { return xdr_dak_csmtree_reply(x, &text) != 0; };
    reply(s, ch, h.operation + 1, 0, &body);
}

void onConsumerTree(Server &s, chanRecord *ch, chanBuffer *b, header &h)
{
    dak_consumertreereq rq{};
    if (!decodeBody(b, h, [&](XDR *x) { return xdr_dak_consumertreereq(x, &rq, &h); })) {
        reply(s, ch, 110, 3);
        return;
    }
    std::string tree = consumerTreeXml(s.conf.consumers);
    // The tree has to outlive the reply call, which runs the body and may run it more than once.
    char *text = const_cast<char *>(tree.c_str());
    BodyFn body = [&](XDR *x, header *) { return xdr_dak_csmtree_reply(x, &text) != 0; };
    reply(s, ch, h.operation + 1, 0, &body);
}

void onPlanGroups(Server &s, chanRecord *ch, chanBuffer *b, header &h)
{
    // Nothing in the request affects the answer; it is decoded only so that a malformed one gets
    // the 110 error.
    kiv_rpigroupinforeq_md_t rq{};
    bool ok = decodeBody(b, h, [&](XDR *x) { return xdr_kiv_rpigroupinforeq_md(x, &rq, &h); });
    kiv::xdrFree<xdr_kiv_rpigroupinforeq_md>(&rq, &h);
    if (!ok) {
        reply(s, ch, 110, 3);
        return;
    }
    // No plan here has resource plug-in groups.
    kiv_rpi_group_info_reply r{0, nullptr};
    BodyFn body = [&](XDR *x, header *hh) { return xdr_kiv_rpi_group_info_reply(x, &r, hh) != 0; };
    reply(s, ch, h.operation + 1, 0, &body);
}

}  // namespace sim

// The topology file: one declaration a line, checked as it is read so a refusal names its line.
// The format is described in docs/topology.md.
#include "topology.h"

#include <cctype>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

namespace simstor {

namespace {

// One word of a line once its quotes are removed. It owns its text, so nothing parsed from it
// refers back to the line.
struct Token {
    std::string key; // empty for a bare word
    std::string value;
};

// Holds just the number of the line being read, so that a failure in any of its readers is
// reported against that line. The readers are const and keep no state between calls.
struct LineParser {
    int line;

    // Being noreturn, it lets callers end on a failure without a return value, and lets them use
    // an optional straight after testing it.
    [[noreturn]] void Fail(const std::string& problem) const { throw TopologyError(line, problem); }

    // Words separated by blanks; key=value settings; double quotes keep blanks; '#' starts a comment.
    std::vector<Token> Split(std::string_view text) const {
        std::vector<Token> tokens;
        size_t i = 0;
        while (i < text.size()) {
            // isspace is undefined for negative char values, hence the cast, which bytes above 127
            // need. A carriage return counts as a blank, so lines ending in CR LF read the same as
            // those ending in LF.
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
                ++i;
            }
            if (i >= text.size() || text[i] == '#') {
                break;
            }
            std::string word;
            bool quoted = false;
            // Quotes toggle a state inside the word and are dropped, so they may start anywhere:
            // vendor="AB CD" becomes the single word vendor=AB CD.
            while (i < text.size() && (quoted || !std::isspace(static_cast<unsigned char>(text[i])))) {
                if (text[i] == '"') {
                    quoted = !quoted;
                } else if (text[i] == '#' && !quoted) {
                    // Ends the word without stepping over the '#'. The outer loop then meets it
                    // and drops the rest of the line, so abc#def yields abc.
                    break;
                } else {
                    word.push_back(text[i]);
                }
                ++i;
            }
            if (quoted) {
                Fail("a quoted value is not closed");
            }
            Token t;
            const size_t eq = word.find('=');
            // The split is at the first '=', so value=a=b has key "value" and value "a=b". A word
            // that starts with '=' has no key to give and stays a bare word.
            if (eq != std::string::npos && eq > 0) {
                t.key = word.substr(0, eq);
                t.value = word.substr(eq + 1);
            } else {
                t.value = word;
            }
            tokens.push_back(std::move(t));
        }
        return tokens;
    }

    // Reads an unsigned number, decimal or hexadecimal after 0x, up to and including max. Callers
    // cast the result to a narrower type, so max must fit that type. For example, 0x1F gives 31,
    // while a lone 0x is too short to count as a prefix and is refused.
    uint64_t Number(const std::string& key, const std::string& text, uint64_t max) const {
        std::string_view digits = text;
        int base = 10;
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
            digits.remove_prefix(2);
            base = 16;
        }
        uint64_t v = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
        // from_chars stops quietly at the first character it can't use, so 12k would pass as 12
        // without the comparison of end. A value too large for 64 bits is refused here too, with
        // the same message as a malformed one.
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
            Fail(key + "=" + detail::Shown(text) + " is not a number");
        }
        if (v > max) {
            Fail(key + "=" + text + " is above " + std::to_string(max));
        }
        return v;
    }

    // Accepts an optional 0x and colons anywhere, since these are removed before parsing:
    // 20:00:00:0c:5e:00:01:00 and 0x2000000c5e000100 give the same value.
    uint64_t Wwn(const std::string& key, const std::string& text) const {
        std::string hex;
        std::string_view s = text;
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            s.remove_prefix(2);
        }
        for (char c : s) {
            if (c != ':') {
                hex.push_back(c);
            }
        }
        uint64_t v = 0;
        auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
        // The count is taken after the colons are gone. Exactly 16 digits fill 64 bits, so shorter
        // names are refused rather than padded with zeros.
        if (hex.size() != 16 || ec != std::errc() || end != hex.data() + hex.size()) {
            Fail(key + "=" + text + " is not a 16-digit world wide name");
        }
        return v;
    }

    // Turns pairs of digits into bytes in the order written: 0x0aff gives 0a, ff. At least one
    // byte is required.
    std::vector<uint8_t> HexBytes(const std::string& key, const std::string& text) const {
        std::string_view s = text;
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            s.remove_prefix(2);
        }
        if (s.empty() || s.size() % 2 != 0) {
            Fail(key + "=" + text + " is not an even number of hexadecimal digits");
        }
        std::vector<uint8_t> bytes;
        for (size_t i = 0; i < s.size(); i += 2) {
            uint8_t b = 0;
            auto [end, ec] = std::from_chars(s.data() + i, s.data() + i + 2, b, 16);
            // Both digits of the pair must be consumed. For "1g" the conversion succeeds with 1
            // but stops one character early, and this comparison catches it.
            if (ec != std::errc() || end != s.data() + i + 2) {
                Fail(key + "=" + text + " is not hexadecimal");
            }
            bytes.push_back(b);
        }
        return bytes;
    }
};

// The settings of one declaration, each to be taken once; leftovers are refused.
class Settings {
public:
    // from is the index of the first setting. Callers pass 2, past the keyword and the name; a
    // shorter line leaves the map empty, and the missing name is reported separately.
    Settings(const LineParser& p, const std::string& keyword, const std::vector<Token>& tokens, size_t from)
        : p_(p), keyword_(keyword) {
        for (size_t i = from; i < tokens.size(); ++i) {
            if (tokens[i].key.empty()) {
                p_.Fail(keyword_ + ": unexpected word '" + detail::Shown(tokens[i].value) +
                        "' (settings are key=value)");
            }
            if (!values_.emplace(tokens[i].key, tokens[i].value).second) {
                p_.Fail(keyword_ + ": " + tokens[i].key + "= is given twice");
            }
        }
    }

    // Removes what it returns, so a second request for the same key finds nothing and Finish sees
    // what was never asked for. A setting written as key= is present with an empty value, which
    // differs from nullopt: defaults don't apply to it.
    std::optional<std::string> Optional(const std::string& key) {
        auto it = values_.find(key);
        if (it == values_.end()) {
            return std::nullopt;
        }
        std::string v = it->second;
        values_.erase(it);
        return v;
    }

    std::string Required(const std::string& key) {
        auto v = Optional(key);
        if (!v) {
            p_.Fail(keyword_ + ": missing " + key + "=");
        }
        return *v;
    }

    // Call it after the last Optional or Required, or settings not yet taken would be reported as
    // unknown. With several leftovers, the map's order names the alphabetically first one, not the
    // first on the line.
    void Finish() const {
        if (!values_.empty()) {
            p_.Fail(keyword_ + ": unknown setting " + values_.begin()->first + "=");
        }
    }

private:
    // A reference, so the parser must outlive this object. ParseTopology keeps one alive for the
    // whole of a line.
    const LineParser& p_;
    std::string keyword_;
    std::map<std::string, std::string> values_;
};

Transport ParseTransport(const LineParser& p, const std::string& v) {
    if (v == "fc") {
        return Transport::FibreChannel;
    }
    if (v == "iscsi") {
        return Transport::Iscsi;
    }
    if (v == "sas") {
        return Transport::Sas;
    }
    p.Fail("transport=" + v + " is not fc, iscsi or sas");
}

AccessState ParseNonOwnerState(const LineParser& p, const std::string& v) {
    // The accepted words are whatever AccessStateName returns for these three states, so a renamed
    // state changes the file format as well.
    for (AccessState s : {AccessState::ActiveNonOptimized, AccessState::Standby, AccessState::Unavailable}) {
        if (v == AccessStateName(s)) {
            return s;
        }
    }
    p.Fail("non-owner=" + v + " is not active-non-optimized, standby or unavailable");
}

AluaSupport ParseAlua(const LineParser& p, const std::string& v) {
    static const std::pair<const char*, AluaSupport> kNames[] = {
        {"none", AluaSupport::None},
        {"implicit", AluaSupport::Implicit},
        {"explicit", AluaSupport::Explicit},
        {"both", AluaSupport::Both},
    };
    for (const auto& [name, value] : kNames) {
        if (v == name) {
            return value;
        }
    }
    p.Fail("alua=" + v + " is not none, implicit, explicit or both");
}

// Checks the item a line declared against everything declared before it, so that a conflict is reported
// at the line that made it.
template <typename Check> void CheckAtLine(const LineParser& p, Check check) {
    try {
        check();
    } catch (const TopologyError& e) {
        p.Fail(e.problem());
    }
}

// Handles one declaration: read the name, take the settings, refuse leftovers, append the item to
// the topology, then check it. The append comes first because the checker is given just an index
// into the topology. A failure at any step throws out of ParseTopology, so a half-filled item is
// never returned.
void ParseLine(Topology& t, detail::TopologyChecker& checker, const LineParser& p,
               const std::vector<Token>& tokens) {
    const std::string keyword = tokens[0].value;
    if (!tokens[0].key.empty()) {
        p.Fail("a line starts with a keyword, not a setting");
    }
    auto name = [&]() -> std::string {
        if (tokens.size() < 2 || !tokens[1].key.empty() || tokens[1].value.empty()) {
            p.Fail(keyword + ": missing name");
        }
        return tokens[1].value;
    };
    // Turns a lookup result into an index. Items on later lines are not in the topology yet, so a
    // declaration must come after whatever it refers to.
    auto reference = [&](const char* kind, std::optional<uint32_t> found, const std::string& v) {
        if (!found) {
            p.Fail(std::string("unknown ") + kind + " '" + detail::Shown(v) + "'");
        }
        return *found;
    };

    if (keyword == "host") {
        Settings s(p, keyword, tokens, 2);
        t.hosts.push_back({name()});
        s.Finish();
        CheckAtLine(p, [&] { checker.Host(static_cast<uint32_t>(t.hosts.size() - 1)); });
    } else if (keyword == "hba") {
        Hba h;
        h.name = name();
        Settings s(p, keyword, tokens, 2);
        const std::string host = s.Required("host");
        h.host = reference("host", checker.FindHost(host), host);
        h.transport = ParseTransport(p, s.Required("transport"));
        // The limit of 255 makes the cast to 8 bits lossless; the other narrowing casts below pair
        // with their limits in the same way.
        h.portNumber = static_cast<uint8_t>(p.Number("port", s.Required("port"), 255));
        h.bus = static_cast<uint8_t>(p.Number("bus", s.Optional("bus").value_or("0"), 255));
        // Counted before the append, so the first hba has ordinal 1 and a default port name of
        // 0x2100000C5E000100.
        const uint64_t ordinal = t.hbas.size() + 1;
        if (auto v = s.Optional("node-wwn")) {
            h.nodeWwn = p.Wwn("node-wwn", *v);
        }
        if (auto v = s.Optional("port-wwn")) {
            h.portWwn = p.Wwn("port-wwn", *v);
        }
        if (auto v = s.Optional("iscsi-name")) {
            h.iscsiName = *v;
        }
        // Unnamed ports get distinct names of their own.
        if (h.nodeWwn == 0) {
            // Zero stands for "not given" here, so a node-wwn written as sixteen zeros is replaced
            // as well.
            h.nodeWwn = 0x2000000C5E000000ULL | (ordinal << 8);
        }
        if (h.portWwn == 0) {
            h.portWwn = 0x2100000C5E000000ULL | (ordinal << 8);
        }
        if (h.transport == Transport::Iscsi && h.iscsiName.empty()) {
            // Needs h.host already resolved, as the host's name goes into the default: host h1
            // with hba a ends in ":h1.a".
            h.iscsiName = "iqn.2025-01.sim.ostrel:" + t.hosts[h.host].name + "." + h.name;
        }
        s.Finish();
        t.hbas.push_back(std::move(h));
        CheckAtLine(p, [&] { checker.Hba(static_cast<uint32_t>(t.hbas.size() - 1)); });
    } else if (keyword == "controller") {
        Controller c;
        c.name = name();
        Settings s(p, keyword, tokens, 2);
        c.array = s.Required("array");
        s.Finish();
        t.controllers.push_back(std::move(c));
        CheckAtLine(p, [&] { checker.Controller(static_cast<uint32_t>(t.controllers.size() - 1)); });
    } else if (keyword == "target-port") {
        TargetPort tp;
        tp.name = name();
        Settings s(p, keyword, tokens, 2);
        const std::string ctrl = s.Required("controller");
        tp.controller = reference("controller", checker.FindController(ctrl), ctrl);
        tp.relativeId = static_cast<uint16_t>(p.Number("rtp", s.Required("rtp"), 0xFFFF));
        tp.groupId = static_cast<uint16_t>(p.Number("tpg", s.Required("tpg"), 0xFFFF));
        // The default is set first and an explicit wwn overwrites it. The first port gets
        // 0x5000000C5E000100.
        tp.wwn = 0x5000000C5E000000ULL | ((t.targetPorts.size() + 1) << 8);
        if (auto v = s.Optional("wwn")) {
            tp.wwn = p.Wwn("wwn", *v);
        }
        s.Finish();
        t.targetPorts.push_back(std::move(tp));
        CheckAtLine(p, [&] { checker.TargetPort(static_cast<uint32_t>(t.targetPorts.size() - 1)); });
    } else if (keyword == "lun") {
        Lun l;
        l.name = name();
        Settings s(p, keyword, tokens, 2);
        l.array = s.Required("array");
        l.number = static_cast<uint16_t>(p.Number("number", s.Required("number"), 255));
        l.vendor = s.Required("vendor");
        l.product = s.Required("product");
        l.revision = s.Optional("revision").value_or("");
        l.serial = s.Required("serial");
        // With this limit the range test can't fail; a count beyond 64 bits is refused by the
        // conversion itself.
        l.blocks = p.Number("blocks", s.Required("blocks"), UINT64_MAX);
        l.blockSize =
            static_cast<uint32_t>(p.Number("block-size", s.Optional("block-size").value_or("512"), 65536));
        const std::string owner = s.Required("owner");
        l.owner = reference("controller", checker.FindController(owner), owner);
        // Without the setting, the value a new Lun starts with is kept; the same goes for
        // non-owner below.
        if (auto v = s.Optional("alua")) {
            l.alua = ParseAlua(p, *v);
        }
        if (auto v = s.Optional("non-owner")) {
            l.nonOwnerState = ParseNonOwnerState(p, *v);
        }
        s.Finish();
        t.luns.push_back(std::move(l));
        CheckAtLine(p, [&] { checker.Lun(static_cast<uint32_t>(t.luns.size() - 1)); });
    } else if (keyword == "link") {
        // A link has two bare words and no settings, so it checks its words directly instead of
        // going through Settings. A third word or any key=value is refused.
        if (tokens.size() != 3 || !tokens[1].key.empty() || !tokens[2].key.empty()) {
            p.Fail("link: expected 'link <hba> <target-port>'");
        }
        Link k;
        k.hba = reference("hba", checker.FindHba(tokens[1].value), tokens[1].value);
        k.targetPort = reference("target port", checker.FindTargetPort(tokens[2].value), tokens[2].value);
        t.links.push_back(k);
        CheckAtLine(p, [&] { checker.Link(t.links.size() - 1); });
    } else if (keyword == "designator") {
        const std::string lunName = name();
        // Here the name refers to a lun declared earlier. Repeated designator lines for one lun
        // add to its list in file order.
        const uint32_t lun = reference("lun", checker.FindLun(lunName), lunName);
        Settings s(p, keyword, tokens, 2);
        LuDesignator d;
        const std::string codeSet = s.Required("codeset");
        d.type = static_cast<uint8_t>(p.Number("type", s.Required("type"), 15));
        // Kept as text until the code set is known: 41 is the single byte 0x41 under binary, but
        // the two characters '4' and '1' under ascii.
        const std::string value = s.Required("value");
        if (codeSet == "binary") {
            d.codeSet = 1;
            d.value = p.HexBytes("value", value);
        } else if (codeSet == "ascii" || codeSet == "utf8") {
            d.codeSet = codeSet == "ascii" ? 2 : 3;
            d.value.assign(value.begin(), value.end());
        } else {
            p.Fail("codeset=" + codeSet + " is not binary, ascii or utf8");
        }
        s.Finish();
        t.luns[lun].designators.push_back(std::move(d));
        CheckAtLine(p, [&] { checker.Designator(lun, t.luns[lun].designators.size() - 1); });
    } else {
        p.Fail("unknown keyword '" + detail::Shown(keyword) + "'");
    }
}

} // namespace

// Reads the text line by line into one topology and throws TopologyError at the first problem.
Topology ParseTopology(std::string_view text) {
    Topology t;
    // Bound to the topology while it is still empty, and used for all lines, so later declarations
    // can be checked against earlier ones.
    detail::TopologyChecker checker(t);
    int lineNumber = 0;
    size_t pos = 0;
    // The comparison includes the end so that empty text, or text after a final newline, still
    // counts as an empty line. "host a\n" is read as two lines, the second without tokens. The
    // loop leaves through the break on the last line.
    while (pos <= text.size()) {
        const size_t end = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        ++lineNumber;
        LineParser p{lineNumber};
        const std::vector<Token> tokens = p.Split(line);
        if (!tokens.empty()) {
            ParseLine(t, checker, p, tokens);
        }
        if (end == std::string_view::npos) {
            break;
        }
        pos = end + 1;
    }
    // Every item was checked on its line; what is left is what only the whole file can lack.
    if (t.hosts.empty()) {
        // Lines are counted from 1, so 0 marks a problem that belongs to no particular line.
        throw TopologyError(0, "no host");
    }
    return t;
}

Topology LoadTopologyFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw TopologyError(0, "cannot read '" + path + "'");
    }
    std::stringstream buffer;
    // An empty file leaves the buffer empty, and ParseTopology then reports the missing host.
    buffer << in.rdbuf();
    return ParseTopology(buffer.str());
}

} // namespace simstor

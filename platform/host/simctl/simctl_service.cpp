// The machine's console, host side: the commands of simctl that act on the
// simulated storage, its port and the second host.  Runs in simhost, in the
// thread that carries the request of a simctl process, at PASSIVE_LEVEL; the
// storage and the port are thread-safe, so several simctl processes may ask
// at once.  A command either does all it says or nothing and explains why in
// one line.
#include "simctl_service.h"

#include <simmpio.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace simhost {

namespace {

using simstor::AccessState;
using simstor::ComponentState;
using simstor::PathId;
using simstor::PrKey;
using Words = std::vector<std::string>;

// A command that cannot be carried out; what() is the one-line reason.
class CommandError : public std::runtime_error {
public:
    explicit CommandError(const std::string& reason) : std::runtime_error(reason) {}
};

// The result holds at most 511 characters; vsnprintf cuts longer text and still terminates it. The
// attribute has the compiler check each argument against the format, which is why strings are
// passed as c_str() throughout. Long answers are built by appending one short formatted piece
// after another.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

// Runs of white space separate words and there is no quoting, so a name containing a blank cannot
// be given. An empty or blank line yields no words, which Run reports as a missing command.
Words Split(std::string_view line) {
    Words words;
    std::istringstream in{std::string(line)};
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// A decimal or 0x-hexadecimal number no larger than `max`.
uint64_t ParseNumber(const std::string& word, uint64_t max, const char* what) {
    // The prefix counts only if something follows it: a bare "0x" is taken as decimal and then
    // refused because of its 'x'.
    const bool hex = word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
    const std::string digits = hex ? word.substr(2) : word;
    // Checking the characters first keeps out signs, blanks and trailing letters that stoull would
    // accept. The limit of 16 digits keeps stoull from overflowing: 16 hexadecimal digits fill 64
    // bits exactly, and 16 decimal digits stay far below that. Leading zeros count as digits.
    if (digits.empty() || digits.size() > 16 ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
        throw CommandError(Format("%s '%s' is not a number", what, word.c_str()));
    uint64_t value = std::stoull(digits, nullptr, hex ? 16 : 10);
    // Callers rely on this check when they narrow the result: with max 0xFF the value fits a
    // uint8_t, with 0xFFFF a uint16_t.
    if (value > max)
        throw CommandError(Format("%s %s is out of range (at most %" PRIu64 ")", what, word.c_str(), max));
    return value;
}

// A reservation key: up to 16 hexadecimal digits, 0x optional.
PrKey ParseKey(const std::string& word) {
    // Without a prefix the digits are still hexadecimal, unlike in ParseNumber: "10" gives the key
    // 0x10, not ten.
    std::string digits =
        word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X') ? word.substr(2) : word;
    if (digits.empty() || digits.size() > 16 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw CommandError("a key is 1 to 16 hexadecimal digits, not '" + word + "'");
    uint64_t value = std::stoull(digits, nullptr, 16);
    PrKey key{};
    // The most significant byte goes first. For 1234 the shifts of 56 down to 16 give zero bytes,
    // the shift of 8 gives key[6] = 0x12 and the shift of 0 gives key[7] = 0x34.
    for (int i = 0; i < 8; ++i)
        key[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    return key;
}

// The reverse of ParseKey: the bytes are gathered most significant first and printed with all 16
// digits, so key 1234 appears as 0x0000000000001234. The text can be typed back as a key argument.
std::string KeyText(const PrKey& key) {
    uint64_t value = 0;
    for (uint8_t byte : key)
        value = (value << 8) | byte;
    return Format("0x%016" PRIx64, value);
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a state is added. The final return serves a value outside the enumeration.
const char* ComponentStateName(ComponentState state) {
    switch (state) {
    case ComponentState::Up:
        return "up";
    case ComponentState::Unavailable:
        return "unavailable (NOT READY)";
    case ComponentState::Gone:
        return "failed";
    }
    return "?";
}

const char* PresenceName(simstor::LunPresence presence) {
    switch (presence) {
    case simstor::LunPresence::Online:
        return "online";
    case simstor::LunPresence::Offline:
        return "offline";
    case simstor::LunPresence::NotConnected:
        return "not connected";
    }
    return "?";
}

struct StatusName {
    const char* name;
    uint8_t value;
};
// Read in both directions: ParseStatus turns a typed name into its value, ScsiStatusText a value
// into a name. GOOD is left out because it cannot be injected; ScsiStatusText deals with it by
// itself. The array's size must be changed together with its entries.
constexpr std::array<StatusName, 7> kStatusNames{{
    {"check-condition", simstor::status::kCheckCondition},
    {"busy", simstor::status::kBusy},
    {"reservation-conflict", simstor::status::kReservationConflict},
    {"command-terminated", simstor::status::kCommandTerminated},
    {"task-set-full", simstor::status::kTaskSetFull},
    {"aca-active", simstor::status::kAcaActive},
    {"task-aborted", simstor::status::kTaskAborted},
}};

// A listed status is shown as its command-line name in capitals with blanks for hyphens:
// "task-set-full" becomes "TASK SET FULL". A value outside the table is shown as a number, which
// can happen because inject accepts numeric statuses too.
std::string ScsiStatusText(uint8_t status) {
    if (status == simstor::status::kGood)
        return "GOOD";
    for (const StatusName& s : kStatusNames)
        if (s.value == status) {
            std::string text = s.name;
            std::transform(text.begin(), text.end(), text.begin(),
                           [](char c) { return c == '-' ? ' ' : (char)std::toupper(c); });
            return text;
        }
    return Format("status 0x%02X", status);
}

struct AccessName {
    const char* name;
    AccessState state;
};
// The words accepted by the access command. The error message at the end of Access spells the same
// five out by hand, so a change here needs one there.
constexpr std::array<AccessName, 5> kAccessNames{{
    {"active-optimized", AccessState::ActiveOptimized},
    {"active-non-optimized", AccessState::ActiveNonOptimized},
    {"standby", AccessState::Standby},
    {"unavailable", AccessState::Unavailable},
    {"transitioning", AccessState::Transitioning},
}};

// The commands, each with the machine it acts on.
class Console {
public:
    // Keeps references to the machine and to its topology, so both must outlive the console;
    // RunSimctlCommand makes a new console for each command. The indexes used throughout are
    // positions in the topology's vectors, and the storage is called with the same numbers.
    explicit Console(Machine& machine) : m_(machine), t_(machine.storage.topology()) {}

    // Picks the method by the first word. Commands with a fixed number of words are matched
    // together with that number, so a wrong count falls through to the general error at the end.
    // The fail, restore, remove, return, inject and peer verbs are passed on with any count,
    // because their methods give a usage line of their own.
    std::string Run(const Words& w) {
        if (w.empty())
            throw CommandError("no command given (simctl --help lists the commands)");
        const std::string& verb = w[0];
        if (verb == "status" && w.size() == 1)
            return Status();
        if (verb == "links" && w.size() == 1)
            return Links();
        if (verb == "fail" || verb == "restore")
            return FailOrRestore(w, verb == "fail");
        if (verb == "remove" || verb == "return")
            return RemoveOrReturn(w, verb == "remove");
        if (verb == "inject")
            return Inject(w);
        if (verb == "clear" && w.size() == 2)
            return Clear(w[1]);
        if (verb == "access" && w.size() == 4)
            return Access(w);
        if (verb == "transfer" && w.size() == 3)
            return Transfer(w);
        if (verb == "reservations" && w.size() == 2)
            return Reservations(Lun(w[1]));
        if (verb == "peer")
            return Peer(w);
        throw CommandError("unknown command or wrong arguments: '" + Join(w) +
                           "' (simctl --help lists the commands)");
    }

private:
    static std::string Join(const Words& w) {
        std::string text;
        for (const std::string& word : w)
            text += (text.empty() ? "" : " ") + word;
        return text;
    }

    // --- Names -----------------------------------------------------------------------------------------

    static uint32_t Named(std::optional<uint32_t> index, const char* kind, const std::string& name) {
        // Tests whether an index is present, not its value, since index 0 is a valid component. An
        // unknown name ends the command here, before its caller has changed anything.
        if (index)
            return *index;
        throw CommandError(std::string("no ") + kind + " named '" + name + "'");
    }
    uint32_t Hba(const std::string& name) const { return Named(t_.FindHba(name), "HBA", name); }
    uint32_t TargetPort(const std::string& name) const {
        return Named(t_.FindTargetPort(name), "target port", name);
    }
    uint32_t Controller(const std::string& name) const {
        return Named(t_.FindController(name), "controller", name);
    }
    uint32_t Lun(const std::string& name) const { return Named(t_.FindLun(name), "LUN", name); }
    PathId PathOf(const std::string& hba, const std::string& port, const std::string& lun) const {
        // These three calls are made for their exceptions only. A misspelt name is thus reported
        // as such, and the vaguer "no path" below is left for names that exist but are not
        // connected.
        Hba(hba);
        TargetPort(port);
        Lun(lun);
        if (auto p = m_.storage.FindPath(hba, port, lun))
            return *p;
        throw CommandError("no path " + hba + " -> " + port + " to LUN " + lun + " (is the link there?)");
    }
    // Names the HBA and target port but not the LUN, though a path belongs to one; callers add the
    // LUN where the message needs it.
    std::string PathText(PathId id) const {
        const simstor::Path& p = m_.storage.path(id);
        return t_.hbas[p.hba].name + " -> " + t_.targetPorts[p.targetPort].name;
    }
    bool LinkExists(uint32_t hba, uint32_t port) const {
        return std::any_of(t_.links.begin(), t_.links.end(),
                           [&](const simstor::Link& l) { return l.hba == hba && l.targetPort == port; });
    }

    // A path of the machine's host carries I/O now: everything on its way is up and its device is there.
    bool PathWorks(PathId id) const {
        // Both ComponentState::Unavailable and ComponentState::Gone count as not working. The
        // LUN's presence and its asymmetric access state are not looked at, so a path in standby
        // still counts as working here.
        const simstor::Path& p = m_.storage.path(id);
        return m_.storage.HbaUp(p.hba) && m_.storage.LinkUp(p.hba, p.targetPort) &&
               m_.storage.TargetPortState(p.targetPort) == ComponentState::Up &&
               m_.storage.ControllerState(p.controller) == ComponentState::Up &&
               m_.port.PathDevice(id) != nullptr;
    }

    // --- status and links ------------------------------------------------------------------------------

    std::string Status() const {
        std::string out;
        // Host 0 is this machine and host 1 the second host, a numbering that the rest of the
        // console relies on as well. Further hosts would be listed without a remark.
        for (uint32_t h = 0; h < t_.hosts.size(); ++h) {
            out += Format("host %s%s\n", t_.hosts[h].name.c_str(),
                          h == 0   ? " (this machine)"
                          : h == 1 ? " (second host)"
                                   : "");
            // The HBAs are one list over all hosts, so it is scanned once for each host and the
            // others' entries are skipped. The index i must stay the position in the whole list,
            // because HbaUp is asked with it.
            for (uint32_t i = 0; i < t_.hbas.size(); ++i) {
                const simstor::Hba& hba = t_.hbas[i];
                if (hba.host != h)
                    continue;
                out += Format("  HBA %-10s %-6s Scsi%u: bus %u  %s\n", hba.name.c_str(),
                              simstor::TransportName(hba.transport), hba.portNumber, hba.bus,
                              m_.storage.HbaUp(i) ? "up" : "failed");
            }
        }
        out += "controllers\n";
        for (uint32_t c = 0; c < t_.controllers.size(); ++c)
            out += Format("  %-10s array %-10s %s\n", t_.controllers[c].name.c_str(),
                          t_.controllers[c].array.c_str(), ComponentStateName(m_.storage.ControllerState(c)));
        out += "target ports\n";
        for (uint32_t p = 0; p < t_.targetPorts.size(); ++p) {
            const simstor::TargetPort& tp = t_.targetPorts[p];
            out += Format("  %-10s controller %-6s rtp %-3u tpg %-3u %s\n", tp.name.c_str(),
                          t_.controllers[tp.controller].name.c_str(), tp.relativeId, tp.groupId,
                          ComponentStateName(m_.storage.TargetPortState(p)));
        }
        out += "LUNs\n";
        for (uint32_t l = 0; l < t_.luns.size(); ++l)
            out += LunStatus(l);
        out += "links\n";
        for (const simstor::Link& link : t_.links)
            out += Format("  %-10s -> %-10s %s\n", t_.hbas[link.hba].name.c_str(),
                          t_.targetPorts[link.targetPort].name.c_str(),
                          m_.storage.LinkUp(link.hba, link.targetPort) ? "up" : "failed");
        // The port is asked only about paths of host 0, the machine whose devices it is asked for
        // elsewhere too. The lines are collected first so that the heading appears only if at
        // least one path has no device.
        std::string removed;
        for (PathId id = 0; id < m_.storage.paths().size(); ++id) {
            const simstor::Path& p = m_.storage.path(id);
            if (p.host == 0 && m_.port.PathDevice(id) == nullptr)
                removed += "  " + PathText(id) + " LUN " + t_.luns[p.lun].name + "\n";
        }
        if (!removed.empty())
            out += "removed paths\n" + removed;
        // The counter is optional: a machine that supplies none gets no plug and play section at
        // all, rather than a misleading zero.
        if (m_.reenumerations != nullptr)
            out += Format("plug and play\n  %" PRIu64 " bus re-enumeration(s)\n", m_.reenumerations->load());
        out += "faults\n";
        // Lists spent rules as well, marked as such, if the injector still reports them. A count
        // of zero times stands for a fault without a limit, which is why inject refuses "times 0".
        std::vector<simstor::FaultInjector::RuleView> rules = m_.storage.faults().Rules();
        if (rules.empty())
            out += "  none\n";
        for (const auto& rule : rules) {
            std::string count =
                rule.count.times == 0 ? "until cleared" : Format("%" PRIu64 " time(s)", rule.count.times);
            // Inject gives each of its rules a note, so a rule with an empty one was added by some
            // other route than this console.
            out += Format("  fault %" PRIu64 ": %s, %s, fired %" PRIu64 "%s\n", rule.id,
                          rule.note.empty() ? "(set by a test)" : rule.note.c_str(), count.c_str(),
                          rule.stats.fired, rule.stats.spent ? " (spent)" : "");
        }
        return out;
    }

    std::string LunStatus(uint32_t l) const {
        const simstor::Lun& lun = t_.luns[l];
        std::string out =
            Format("  %-8s %s LUN %u  %s %s  serial %s  %" PRIu64 " blocks of %u  %s\n", lun.name.c_str(),
                   lun.array.c_str(), lun.number, lun.vendor.c_str(), lun.product.c_str(), lun.serial.c_str(),
                   lun.blocks, lun.blockSize, PresenceName(m_.storage.PresenceOf(l)));
        if (lun.alua != simstor::AluaSupport::None) {
            // The current owner is asked of the storage, while the home controller is fixed in the
            // topology; printing both shows when a LUN has moved away from home.
            const uint32_t owner = m_.storage.CurrentOwner(l);
            out += Format("           owner %s (home %s);", t_.controllers[owner].name.c_str(),
                          t_.controllers[lun.owner].name.c_str());
            // Several target ports may share a group, and a group number has meaning only within
            // its array. So only ports of the LUN's own array are taken, and a repeated number is
            // dropped: ports in groups 1, 1 and 2 give one entry for tpg 1 and one for tpg 2.
            std::vector<uint16_t> groups;
            for (const simstor::TargetPort& tp : t_.targetPorts)
                if (t_.controllers[tp.controller].array == lun.array &&
                    std::find(groups.begin(), groups.end(), tp.groupId) == groups.end())
                    groups.push_back(tp.groupId);
            for (uint16_t g : groups)
                out += Format(" tpg %u %s", g, simstor::AccessStateName(m_.storage.GetAccessState(l, g)));
            out += "\n";
        }
        out += "           " + ReservationSummary(l) + "\n";
        return out;
    }

    // The short form for status, kept to one line; Reservations prints the same state in full.
    // SCSI-2 and persistent reservations are asked for separately and both are shown.
    std::string ReservationSummary(uint32_t l) const {
        std::string out;
        if (auto holder = m_.storage.Scsi2ReservationHolder(l))
            out = "SCSI-2 reserved by " + HostOf(*holder) + " through " + PathText(*holder);
        else
            out = "no SCSI-2 reservation";
        simstor::PersistentReservationView pr = m_.storage.PersistentReservationState(l);
        out += Format("; %zu registration(s)", pr.registrations.size());
        if (pr.reservation)
            out += Format(", persistent reservation type %u by key %s", pr.reservation->type,
                          KeyText(pr.reservationKey).c_str());
        return out;
    }

    std::string HostOf(PathId id) const { return t_.hosts[m_.storage.path(id).host].name; }

    // One line per link of the machine's host: "HBA TARGET-PORT up|failed", with "last" when failing
    // it now would leave a LUN that still has a working path with none.
    std::string Links() const {
        // Counts the working paths of each LUN over all links of this machine. The loop below
        // compares these totals with the paths that run through a single link.
        std::vector<uint32_t> working(t_.luns.size(), 0);
        for (PathId id = 0; id < m_.storage.paths().size(); ++id)
            if (m_.storage.path(id).host == 0 && PathWorks(id))
                working[m_.storage.path(id).lun]++;
        std::string out;
        for (const simstor::Link& link : t_.links) {
            if (t_.hbas[link.hba].host != 0)
                continue;
            // The working paths of each LUN that use this one link. PathWorks is false for a
            // failed link, so all counts stay zero and such a link is not marked "last".
            std::vector<uint32_t> through(t_.luns.size(), 0);
            for (PathId id = 0; id < m_.storage.paths().size(); ++id) {
                const simstor::Path& p = m_.storage.path(id);
                if (p.hba == link.hba && p.targetPort == link.targetPort && PathWorks(id))
                    through[p.lun]++;
            }
            bool last = false;
            // The link is the last one for a LUN if all its working paths run through it. With two
            // links carrying one path each, working is 2 and through is 1, so neither is marked;
            // once one fails, both numbers are 1 and the other is. The test for more than zero
            // matters: a LUN without any working path would otherwise compare 0 with 0 and mark
            // every link.
            for (size_t l = 0; l < t_.luns.size(); ++l)
                last = last || (through[l] > 0 && through[l] == working[l]);
            out += Format(
                "%s %s %s%s\n", t_.hbas[link.hba].name.c_str(), t_.targetPorts[link.targetPort].name.c_str(),
                m_.storage.LinkUp(link.hba, link.targetPort) ? "up" : "failed", last ? " last" : "");
        }
        return out;
    }

    // --- Fabric faults ---------------------------------------------------------------------------------

    std::string FailOrRestore(const Words& w, bool fail) {
        // The change is made first and the callback told afterwards, so it finds the new state. If
        // ChangeFabric throws, nothing has changed and the callback is not called. The callback
        // may be unset. It is also called when the component already was in the requested state,
        // as the two are not compared.
        std::string done = ChangeFabric(w, fail);
        if (m_.fabricChanged)
            m_.fabricChanged();
        return done;
    }

    // Each branch resolves its names before it calls a setter, so a wrong name leaves the fabric
    // as it was. A form that fits no branch reaches the usage line at the end.
    std::string ChangeFabric(const Words& w, bool fail) {
        const char* done = fail ? "failed" : "restored";
        if (w.size() == 4 && w[1] == "link") {
            uint32_t hba = Hba(w[2]), port = TargetPort(w[3]);
            // Both names may be right and still have no link between them; that is reported here
            // instead of being passed to the storage.
            if (!LinkExists(hba, port))
                throw CommandError("no link " + w[2] + " -> " + w[3]);
            m_.storage.SetLinkUp(hba, port, !fail);
            return Format("link %s -> %s %s\n", w[2].c_str(), w[3].c_str(), done);
        }
        if (w.size() == 3 && w[1] == "hba") {
            m_.storage.SetHbaUp(Hba(w[2]), !fail);
            return Format("HBA %s %s\n", w[2].c_str(), done);
        }
        // The fourth word is allowed only when failing. "restore port P unavailable" therefore
        // matches no branch and gets the usage line, which leaves out [unavailable] for restore.
        if ((w.size() == 3 || (fail && w.size() == 4)) && (w[1] == "port" || w[1] == "controller")) {
            ComponentState state = fail ? ComponentState::Gone : ComponentState::Up;
            if (w.size() == 4) {
                if (w[3] != "unavailable")
                    throw CommandError("'" + w[3] + "': a " + w[1] +
                                       " fails as gone (the default) or 'unavailable'");
                state = ComponentState::Unavailable;
            }
            if (w[1] == "port")
                m_.storage.SetTargetPortState(TargetPort(w[2]), state);
            else
                m_.storage.SetControllerState(Controller(w[2]), state);
            // Shows the state reached and not the verb: a restored port is reported as "up", a
            // failed one as "failed" or "unavailable (NOT READY)".
            return Format("%s %s %s\n", w[1] == "port" ? "target port" : "controller", w[2].c_str(),
                          ComponentStateName(state));
        }
        throw CommandError("usage: " + w[0] + " link HBA TARGET-PORT | hba HBA | port TARGET-PORT" +
                           (fail ? " [unavailable]" : "") + " | controller CONTROLLER" +
                           (fail ? " [unavailable]" : ""));
    }

    std::string RemoveOrReturn(const Words& w, bool remove) {
        if (w.size() != 5 || w[1] != "path")
            throw CommandError("usage: " + w[0] + " path HBA TARGET-PORT LUN");
        PathId id = PathOf(w[2], w[3], w[4]);
        if (m_.storage.path(id).host != 0)
            throw CommandError("path " + PathText(id) + " belongs to the second host, not to this machine");
        // A false result means that the path already was in the wanted state, and that is reported
        // as an error rather than as a success. This command does not call fabricChanged, unlike
        // fail and restore.
        bool changed = remove ? m_.port.RemovePath(id) : m_.port.ArrivePath(id);
        if (!changed)
            throw CommandError("path " + PathText(id) + " LUN " + w[4] +
                               (remove ? " is already removed" : " is there already"));
        return Format("path %s LUN %s %s\n", PathText(id).c_str(), w[4].c_str(),
                      remove ? "removed" : "returned");
    }

    // inject lun LUN | path HBA TARGET-PORT LUN   STATUS [K/ASC/ASCQ] [once | times N | until-cleared]
    // [opcode OP]
    std::string Inject(const Words& w) {
        // The rule is filled in word by word and handed to the injector only at the end, so an
        // error in any argument leaves no fault behind. For "inject lun L check-condition 6/29/00
        // times 3" the status is word 3, the options start at word 4, and the note becomes "CHECK
        // CONDITION 6/29/00 on LUN L".
        simstor::FaultRule rule;
        size_t i = 1;
        std::string where;
        if (w.size() >= 3 && w[1] == "lun") {
            rule.match.lun = Lun(w[2]);
            where = "LUN " + w[2];
            i = 3;
        } else if (w.size() >= 5 && w[1] == "path") {
            rule.match.path = PathOf(w[2], w[3], w[4]);
            where = "path " + PathText(*rule.match.path) + " LUN " + w[4];
            i = 5;
        } else {
            throw CommandError("usage: inject lun LUN | path HBA TARGET-PORT LUN  STATUS [KEY/ASC/ASCQ] "
                               "[once | times N | until-cleared] [opcode OP]");
        }
        // With the target alone, as in "inject lun L", i equals the number of words, and reading
        // the status would run past the end.
        if (i >= w.size())
            throw CommandError(
                "inject: which status? (check-condition, busy, reservation-conflict, ... or a number)");
        simstor::InjectedStatus injected;
        injected.scsiStatus = ParseStatus(w[i++]);
        std::string note = ScsiStatusText(injected.scsiStatus);
        // The default if no count word follows. The options may come in any order, and if several
        // counts are given the last one holds.
        rule.count = simstor::FaultCount::Once();
        std::string countText = "once";
        for (; i < w.size(); ++i) {
            // The slash alone marks a word as sense data, so it needs no keyword. The status has
            // been parsed by then, which lets the check here refuse sense data for any status but
            // CHECK CONDITION.
            if (w[i].find('/') != std::string::npos) {
                if (injected.scsiStatus != simstor::status::kCheckCondition)
                    throw CommandError("sense data goes with check-condition only");
                injected.sense = ParseSense(w[i]);
                note +=
                    Format(" %X/%02X/%02X", injected.sense->key, injected.sense->asc, injected.sense->ascq);
            } else if (w[i] == "once") {
                rule.count = simstor::FaultCount::Once();
            } else if (w[i] == "times" && i + 1 < w.size()) {
                // The number is consumed here by advancing i. If "times" is the last word, the
                // condition above fails and it ends up as an unexpected word.
                uint64_t n = ParseNumber(w[++i], 1000000, "times");
                if (n == 0)
                    throw CommandError("times: at least 1 (until-cleared keeps a fault for good)");
                rule.count = simstor::FaultCount::Next(n);
            } else if (w[i] == "until-cleared") {
                rule.count = simstor::FaultCount::UntilRestored();
            } else if (w[i] == "opcode" && i + 1 < w.size()) {
                // The usual number rules apply, so the prefix matters: "opcode 0x28" matches 0x28,
                // while "opcode 28" is decimal and matches 0x1C. The note shows the hexadecimal
                // value, which makes a mix-up visible.
                rule.match.opcode = static_cast<uint8_t>(ParseNumber(w[++i], 0xFF, "opcode"));
                note += Format(" to opcode 0x%02X", *rule.match.opcode);
            } else {
                throw CommandError("inject: unexpected '" + w[i] + "'");
            }
        }
        rule.action.answer = injected;
        rule.note = note + " on " + where;
        // Copied before the rule is moved into the injector, because the note in the moved-from
        // rule can no longer be relied on for the answer.
        const std::string described = rule.note;
        simstor::FaultRuleId id = m_.storage.faults().Add(std::move(rule));
        return Format("fault %" PRIu64 ": %s\n", id, described.c_str());
    }

    // Names are tried first, then a decimal or 0x number of one byte. A number outside the table
    // is accepted, so unusual statuses can be injected too; only GOOD is refused.
    static uint8_t ParseStatus(const std::string& word) {
        for (const StatusName& s : kStatusNames)
            if (word == s.name)
                return s.value;
        uint64_t value = ParseNumber(word, 0xFF, "status");
        if (value == simstor::status::kGood)
            throw CommandError("status GOOD is no fault");
        return static_cast<uint8_t>(value);
    }

    // KEY/ASC/ASCQ in hexadecimal: 6/29/00.
    static simstor::SenseCode ParseSense(const std::string& word) {
        std::array<uint64_t, 3> part{};
        size_t start = 0;
        for (size_t k = 0; k < 3; ++k) {
            size_t slash = word.find('/', start);
            // The first two parts must be followed by a slash and the third must not, so exactly
            // two slashes pass: "6/29" fails at the second part and "6/29/00/1" at the third.
            if ((k < 2) != (slash != std::string::npos))
                throw CommandError("sense is KEY/ASC/ASCQ in hexadecimal, not '" + word + "'");
            // The added prefix makes ParseNumber read hexadecimal, and an empty part becomes a
            // bare "0x", which it refuses. For 6/29/00 the parts start at 0, 2 and 5. In the last
            // round slash is npos, so the length is larger than what is left and substr takes the
            // rest of the word.
            part[k] = ParseNumber("0x" + word.substr(start, slash - start), k == 0 ? 0xF : 0xFF, "sense");
            start = slash + 1;
        }
        return {static_cast<uint8_t>(part[0]), static_cast<uint8_t>(part[1]), static_cast<uint8_t>(part[2])};
    }

    std::string Clear(const std::string& which) {
        if (which == "all") {
            // Counted before the rules are restored, since the answer tells how many there were.
            size_t count = m_.storage.faults().RuleCount();
            m_.storage.faults().RestoreAll();
            return Format("%zu fault(s) cleared\n", count);
        }
        uint64_t id = ParseNumber(which, UINT64_MAX, "fault");
        // The id is the number that inject answered with and status lists. False means that the
        // injector has no such rule, so a mistyped id is reported instead of ignored.
        if (!m_.storage.faults().Restore(id))
            throw CommandError("no fault " + which);
        return Format("fault %" PRIu64 " cleared\n", id);
    }

    // --- Asymmetric access -----------------------------------------------------------------------------

    std::string Access(const Words& w) {
        uint32_t lun = Lun(w[1]);
        const simstor::Lun& l = t_.luns[lun];
        if (l.alua == simstor::AluaSupport::None)
            throw CommandError("LUN " + w[1] + " reports no asymmetric access");
        uint16_t group = static_cast<uint16_t>(ParseNumber(w[2], 0xFFFF, "target port group"));
        // Group numbers are compared within the LUN's array only: a group 2 that exists just in
        // another array does not make 2 valid for this LUN.
        bool known =
            std::any_of(t_.targetPorts.begin(), t_.targetPorts.end(), [&](const simstor::TargetPort& tp) {
                return tp.groupId == group && t_.controllers[tp.controller].array == l.array;
            });
        if (!known)
            throw CommandError(Format("array %s has no target port group %u", l.array.c_str(), group));
        for (const AccessName& a : kAccessNames)
            if (w[3] == a.name) {
                // Reached only after LUN, group and state name have all been accepted. The state
                // is set for this LUN in this group, so other LUNs behind the same ports are not
                // named in the call.
                m_.storage.SetAccessState(lun, group, a.state);
                return Format("LUN %s target port group %u now %s\n", w[1].c_str(), group,
                              simstor::AccessStateName(a.state));
            }
        throw CommandError("access state is active-optimized, active-non-optimized, standby, unavailable or "
                           "transitioning, not '" +
                           w[3] + "'");
    }

    std::string Transfer(const Words& w) {
        uint32_t lun = Lun(w[1]);
        uint32_t controller = Controller(w[2]);
        // Ownership can pass only between controllers of the LUN's own array. Whether the
        // controller already owns the LUN is not checked; the storage gets the call in that case
        // too.
        if (t_.controllers[controller].array != t_.luns[lun].array)
            throw CommandError("controller " + w[2] + " is not of LUN " + w[1] + "'s array");
        if (t_.luns[lun].alua == simstor::AluaSupport::None)
            throw CommandError("LUN " + w[1] + " reports no asymmetric access");
        m_.storage.TransferOwnership(lun, controller);
        return Format("LUN %s now owned by controller %s\n", w[1].c_str(), w[2].c_str());
    }

    // --- Reservations and the second host --------------------------------------------------------------

    std::string Reservations(uint32_t lun) const {
        std::string out = "LUN " + t_.luns[lun].name + "\n";
        if (auto holder = m_.storage.Scsi2ReservationHolder(lun))
            out +=
                "  SCSI-2 reservation: held by " + HostOf(*holder) + " through " + PathText(*holder) + "\n";
        else
            out += "  SCSI-2 reservation: none\n";
        simstor::PersistentReservationView pr = m_.storage.PersistentReservationState(lun);
        out += Format("  persistent reservations: generation %u, %zu registration(s)\n", pr.generation,
                      pr.registrations.size());
        // One line for each registered path, not for each host: "peer register" goes through every
        // path of the second host, so the same key may be listed several times.
        for (const auto& r : pr.registrations)
            out += Format("    key %s  %s through %s\n", KeyText(r.key).c_str(), HostOf(r.nexus).c_str(),
                          PathText(r.nexus).c_str());
        if (pr.reservation) {
            bool all = simstor::PersistentReservations::IsAllRegistrants(pr.reservation->type);
            // With an all-registrants type every registrant holds the reservation, so no single
            // holder is named. The string built for a single holder is a temporary that lives
            // until the end of this full expression, long enough for Format to read its
            // characters.
            out +=
                Format("  reservation: type %u, key %s, held by %s\n", pr.reservation->type,
                       KeyText(pr.reservationKey).c_str(),
                       all ? "every registrant"
                           : (HostOf(pr.reservation->holder) + " through " + PathText(pr.reservation->holder))
                                 .c_str());
        } else {
            out += "  reservation: none\n";
        }
        return out;
    }

    // Checks that host 1 exists before its index is used, so a storage with a single host gives a
    // clear reason.
    uint32_t PeerHost() const {
        if (t_.hosts.size() < 2)
            throw CommandError("this storage has no second host");
        return 1;
    }

    // Returns at least one path or throws, so callers need not handle an empty list. Whether the
    // paths work is not checked here; that shows when a command is sent on them.
    std::vector<PathId> PeerPaths(uint32_t lun) const {
        std::vector<PathId> paths;
        const uint32_t peer = PeerHost();
        for (PathId id : m_.storage.PathsOfLun(lun))
            if (m_.storage.path(id).host == peer)
                paths.push_back(id);
        if (paths.empty())
            throw CommandError("the second host has no path to LUN " + t_.luns[lun].name);
        return paths;
    }

    // One command of the second host on one of its paths, as an initiator sends it: a unit attention is
    // taken and the command sent again (a few times), a transport failure is the caller's to judge.
    simstor::CommandResult Send(PathId id, std::span<const uint8_t> cdb, std::span<const uint8_t> out = {}) {
        simstor::CommandResult r;
        // At most four tries. The transport result is looked at first, because the SCSI status
        // means something only if the command got through. If the fourth try still meets a unit
        // attention, that answer is returned and the caller sees it as a CHECK CONDITION.
        for (int attempt = 0; attempt < 4; ++attempt) {
            r = m_.storage.Execute(id, cdb, out);
            if (r.port.transport || r.scsi.status != simstor::status::kCheckCondition ||
                r.scsi.Sense().key != simstor::sense_key::kUnitAttention)
                break;
        }
        return r;
    }

    // A transport failure is reported by its SRB status alone, as there is no device answer to
    // show. Otherwise the SCSI status is given, with the sense triple added for a check condition,
    // as in "CHECK CONDITION 6/29/00".
    static std::string Outcome(const simstor::CommandResult& r) {
        if (r.port.transport)
            return Format("transport failure (SRB status 0x%02X)", r.port.transport->srbStatus);
        std::string text = ScsiStatusText(r.scsi.status);
        if (r.scsi.status == simstor::status::kCheckCondition) {
            simstor::SenseCode s = r.scsi.Sense();
            text += Format(" %X/%02X/%02X", s.key, s.asc, s.ascq);
        }
        return text;
    }

    // Sends `cdb` on the first of `paths` the transport lets it reach; throws with the outcome unless GOOD.
    std::string SendOnFirstReachable(const std::vector<PathId>& paths, std::span<const uint8_t> cdb,
                                     std::span<const uint8_t> out, const std::string& what) {
        // Only a transport failure leads on to the next path. Any answer from the device is final,
        // so a reservation conflict on the first path that gets through ends the command instead
        // of being tried elsewhere. If no path gets through, the error carries the outcome of the
        // last one tried.
        std::string last;
        for (PathId id : paths) {
            simstor::CommandResult r = Send(id, cdb, out);
            last = what + " through " + PathText(id) + ": " + Outcome(r);
            if (r.port.transport)
                continue;
            if (!r.scsi.IsGood())
                throw CommandError("second host: " + last);
            return "second host: " + last + "\n";
        }
        throw CommandError("second host: " + (last.empty() ? what + ": no path" : last));
    }

    // Gives the first registration found for the second host, path and key together, or nothing if
    // it has none. The key is needed because the persistent reserve commands below must present
    // it.
    std::optional<std::pair<PathId, PrKey>> PeerRegistration(uint32_t lun) const {
        const uint32_t peer = PeerHost();
        for (const auto& r : m_.storage.PersistentReservationState(lun).registrations)
            if (m_.storage.path(r.nexus).host == peer)
                return std::make_pair(r.nexus, r.key);
        return std::nullopt;
    }

    // Byte 1 holds the service action. Byte 2 holds the type in its low half; types are at most
    // 0xF, so the scope in the high half stays 0, the logical unit. The parameter list length is a
    // big-endian field in bytes 5 to 8, and its low byte, byte 8, is enough here.
    static std::array<uint8_t, 10> PrOutCdb(uint8_t serviceAction, uint8_t type) {
        return {simstor::op::kPersistentReserveOut,
                serviceAction,
                type,
                0,
                0,
                0,
                0,
                0,
                static_cast<uint8_t>(simstor::kPrOutParameterListLength),
                0};
    }

    static std::array<uint8_t, simstor::kPrOutParameterListLength> PrOutParameters(const PrKey& key,
                                                                                   const PrKey& saKey) {
        // The sender's own key goes to bytes 0 to 7 and the service action key to bytes 8 to 15;
        // the rest stays zero. Registering passes the new key as the second one, and preempt
        // passes the key to be removed there.
        std::array<uint8_t, simstor::kPrOutParameterListLength> data{};
        std::copy(key.begin(), key.end(), data.begin());
        std::copy(saKey.begin(), saKey.end(), data.begin() + 8);
        return data;
    }

    static uint8_t ParseType(const Words& w, size_t at, uint8_t fallback) {
        // A type left out is not an error: the caller decides what it stands for, the
        // registrants-only default for pr-reserve and the current type for preempt.
        if (w.size() <= at)
            return fallback;
        uint8_t type = static_cast<uint8_t>(ParseNumber(w[at], 0xF, "type"));
        if (!simstor::PersistentReservations::IsValidType(type))
            throw CommandError(
                Format("type %u is no persistent reservation type (1, 3, 5, 6, 7 or 8)", type));
        return type;
    }

    std::string Peer(const Words& w) {
        // A lone "peer" gives an empty action, which matches no branch and reaches the usage line
        // at the end.
        const std::string action = w.size() >= 2 ? w[1] : "";
        // The counts include "peer" and the action, so 3 means one argument. Each branch must call
        // this before it reads w[2] or later words, as Run passes any number of them.
        auto need = [&](size_t min, size_t max, const char* usage) {
            if (w.size() < min || w.size() > max)
                throw CommandError(std::string("usage: peer ") + usage);
        };
        if (action == "reserve" || action == "release") {
            need(3, 3, "reserve|release LUN");
            uint32_t lun = Lun(w[2]);
            // Only the operation code is given; the other five bytes are set to zero by the
            // initialization.
            std::array<uint8_t, 6> cdb{action == "reserve" ? simstor::op::kReserve6 : simstor::op::kRelease6};
            return SendOnFirstReachable(PeerPaths(lun), cdb, {},
                                        (action == "reserve" ? "RESERVE(6) of " : "RELEASE(6) of ") + w[2]);
        }
        if (action == "register") {
            need(4, 4, "register LUN KEY");
            uint32_t lun = Lun(w[2]);
            PrKey key = ParseKey(w[3]);
            // This service action needs no knowledge of an earlier key, so the command also works
            // as a change of key, and the reservation key field is left at kZeroKey.
            auto cdb = PrOutCdb(simstor::pr_out::kRegisterAndIgnoreExistingKey, 0);
            auto data = PrOutParameters(simstor::kZeroKey, key);
            // Registered through every path of the second host that reaches the LUN, as a host registers.
            const std::string what =
                (key == simstor::kZeroKey ? std::string("unregister") : "register " + KeyText(key)) + " on " +
                w[2];
            std::string out, last;
            size_t good = 0;
            for (PathId id : PeerPaths(lun)) {
                simstor::CommandResult r = Send(id, cdb, data);
                // A path counts only if the transport delivered the command and the device
                // answered GOOD. One such path is enough for success; the answer then has a line
                // for each path, so those that failed can still be seen.
                good += r.scsi.IsGood() && !r.port.transport ? 1 : 0;
                last = "second host: " + what + " through " + PathText(id) + ": " + Outcome(r);
                out += last + "\n";
            }
            // PeerPaths returned at least one path, so last holds the outcome of the final attempt
            // here.
            if (good == 0)
                throw CommandError(last + " (and likewise on every other path)");
            return out;
        }
        if (action == "pr-reserve" || action == "pr-release" || action == "preempt" || action == "clear") {
            if (action == "preempt")
                need(4, 5, "preempt LUN KEY [TYPE]");
            else if (action == "pr-reserve")
                need(3, 4, "pr-reserve LUN [TYPE]");
            else
                need(3, 3, (action + " LUN").c_str());
            uint32_t lun = Lun(w[2]);
            auto own = PeerRegistration(lun);
            if (!own)
                throw CommandError("second host: not registered with LUN " + w[2] + " (peer register " +
                                   w[2] + " KEY first)");
            simstor::PersistentReservationView pr = m_.storage.PersistentReservationState(lun);
            // A release has to name the type of the reservation being released, so it is taken
            // from the storage instead of being asked of the user. Without a reservation the
            // registrants-only type stands in, for preempt as well.
            const uint8_t current =
                pr.reservation ? pr.reservation->type : simstor::pr_type::kWriteExclusiveRegistrantsOnly;
            // The initial values are those of the clear action, which is why the chain below has
            // no branch for it.
            uint8_t sa = simstor::pr_out::kClear, type = 0;
            PrKey saKey = simstor::kZeroKey;
            if (action == "pr-reserve") {
                sa = simstor::pr_out::kReserve;
                type = ParseType(w, 3, simstor::pr_type::kWriteExclusiveRegistrantsOnly);
            } else if (action == "pr-release") {
                sa = simstor::pr_out::kRelease;
                type = current;
            } else if (action == "preempt") {
                sa = simstor::pr_out::kPreempt;
                saKey = ParseKey(w[3]);
                type = ParseType(w, 4, current);
            }
            auto cdb = PrOutCdb(sa, type);
            auto data = PrOutParameters(own->second, saKey);
            // The registered nexus first, then the second host's other registered paths.
            std::vector<PathId> paths{own->first};
            // The second host's unregistered paths are left out, because a device answers these
            // commands with a reservation conflict on a path that is not registered. The path
            // already at the front is skipped so that it is not tried twice.
            for (const auto& r : pr.registrations)
                if (m_.storage.path(r.nexus).host == PeerHost() && r.nexus != own->first)
                    paths.push_back(r.nexus);
            // The type is a uint8_t and goes through std::to_string; appended directly it would
            // become a character instead of a number.
            std::string what = (action == "pr-reserve"   ? "PR RESERVE type " + std::to_string(type)
                                : action == "pr-release" ? "PR RELEASE"
                                : action == "preempt"    ? "PR PREEMPT of key " + KeyText(saKey)
                                                         : std::string("PR CLEAR")) +
                               " of " + w[2];
            return SendOnFirstReachable(paths, cdb, data, what);
        }
        throw CommandError("usage: peer reserve|release LUN | register LUN KEY | pr-reserve LUN [TYPE] | "
                           "pr-release LUN | preempt LUN KEY [TYPE] | clear LUN");
    }

    Machine& m_;
    const simstor::Topology& t_;
};

} // namespace

// Fills the answer in both cases, so it must point to a string: with the command's output on
// success, or with the reason after "simctl: " on failure. Each standard exception, a CommandError
// or one from the library, becomes STATUS_INVALID_PARAMETER, so the caller tells failures apart by
// the text only.
NTSTATUS RunSimctlCommand(Machine& machine, std::string_view commandLine, std::string* answer) {
    try {
        Console console(machine);
        *answer = console.Run(Split(commandLine));
        // A longer answer is cut at the limit and still counts as a success, so a large
        // configuration can lose the end of its status listing.
        if (answer->size() > kSimctlMaxAnswer)
            answer->resize(kSimctlMaxAnswer);
        return STATUS_SUCCESS;
    } catch (const std::exception& error) {
        *answer = std::string("simctl: ") + error.what();
        // The reason may quote the user's own words in full, so it needs the same limit as a
        // successful answer.
        if (answer->size() > kSimctlMaxAnswer)
            answer->resize(kSimctlMaxAnswer);
        return STATUS_INVALID_PARAMETER;
    }
}

} // namespace simhost

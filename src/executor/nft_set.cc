/*
 * Adds and deletes addresses and networks in nf_tables sets over a netlink socket, and builds the
 * matching nft command text for the logs. Open makes the socket. Usable looks each set up through
 * LookUp and AskTable, caches the result in sets_, and creates the table and sets with Create when
 * the target asks for it. Apply turns the elements into Pending messages and sends them in chunks
 * through Transact. Talk sends one batch and gathers the kernel's answers by sequence number.
 * Prepare, Add and Delete hold mu_ for the whole call, so the private steps never interleave on
 * seq_, the socket or the cached buffer sizes.
 */
#include "executor/nft_set.h"

#include <fmt/format.h>
#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include "analyzer/address.h"
#include "base/quote.h"
#include "logger/logger.h"

namespace tavrind::executor {

namespace {

// nft's data types of set keys.
constexpr uint32_t kTypeIPv4Addr = 7;
constexpr uint32_t kTypeIPv6Addr = 8;
// What tavrind.nft gives its sets as default timeout.
constexpr uint64_t kDefaultSetTimeoutMs = 7ULL * 24 * 3600 * 1000;
// An element's user data that nft writes on an interval reaching the last address: the
// element flags entry with "open interval", so that nft lists it as nft added it.
constexpr char kOpenIntervalUdata[] = {1, 4, 1, 0, 0, 0};
// Room for one message of one element (two with an interval): names of up to 255 bytes.
constexpr size_t kMessageRoom = 2048;

// Deleters so that libnftnl objects are freed by unique_ptr on every return path.
struct SetDeleter {
  void operator()(nftnl_set* s) const { nftnl_set_free(s); }
};
struct TableDeleter {
  void operator()(nftnl_table* t) const { nftnl_table_free(t); }
};
struct ChainDeleter {
  void operator()(nftnl_chain* c) const { nftnl_chain_free(c); }
};
struct RuleDeleter {
  void operator()(nftnl_rule* r) const { nftnl_rule_free(r); }
};
using SetPtr = std::unique_ptr<nftnl_set, SetDeleter>;

// "ip" maps to IPv4 and "ip6" to IPv6. Anything else, the empty family included, maps to inet.
uint16_t FamilyOf(std::string_view family) {
  if (family == "ip") return NFPROTO_IPV4;
  if (family == "ip6") return NFPROTO_IPV6;
  return NFPROTO_INET;
}

std::string ErrnoText(int err) { return std::strerror(err); }

std::string SetName(const config::NftSetTarget& t, const std::string& set) {
  // An empty family is shown as "inet", which agrees with FamilyOf.
  return fmt::format("{} {} {}", t.Family.empty() ? "inet" : t.Family, t.Table, set);
}

// The first and last address of a network, in network byte order (`width` bytes).
struct Range {
  std::array<uint8_t, 16> first{};
  std::array<uint8_t, 16> next{};  // the address after the last one
  bool open = false;               // the range reaches the family's last address
  size_t width = 4;
};

Range RangeOf(const analyzer::Network& n) {
  Range r;
  r.width = n.addr.v6 ? 16 : 4;
  r.first = n.addr.bytes;
  std::array<uint8_t, 16> last = n.addr.bytes;
  for (size_t i = 0; i < r.width; ++i) {
    // A byte fully inside the prefix gets 8 bits and a host mask of 0. A byte past the prefix gets
    // 0 bits and a host mask of 0xFF.
    const int bits_here = std::clamp(n.bits - static_cast<int>(i * 8), 0, 8);
    const uint8_t host = static_cast<uint8_t>(0xFF >> bits_here);
    r.first[i] &= static_cast<uint8_t>(~host);
    last[i] = r.first[i] | host;
  }
  r.next = last;
  r.open = true;
  // Adds one from the last byte upward. Each 0xFF byte becomes 0 and carries into the byte above;
  // the first byte that is not 0xFF takes the increment and ends the carry.
  for (size_t i = r.width; i-- > 0;) {
    if (r.next[i] != 0xFF) {
      ++r.next[i];
      r.open = false;
      break;
    }
    r.next[i] = 0;
  }
  return r;
}

// The element text as a network; single addresses are full-length networks.
std::optional<analyzer::Network> ElementNetwork(std::string_view text) {
  // A parse failure gives nullopt, which callers report as "not an address or network".
  base::Result<analyzer::Network> n = analyzer::ParseNetworkEntry(text);
  if (!n.ok()) return std::nullopt;
  return *n;
}

// For example, 1.5 ms is 1,500,000 ns, and (1,500,000 + 999,999) / 1,000,000 gives 2 ms.
uint64_t TimeoutMs(base::Duration d) {
  // Rounded up, and at least 1 ms: a timeout of 0 would mean "never" to the kernel.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns <= 0) return 1;
  return static_cast<uint64_t>((ns + 999'999) / 1'000'000);
}

}  // namespace

// What is known of one set.
struct NftSetBackend::SetInfo {
  // kUnknown means not looked up yet, or reset after the set vanished during a call. Usable looks
  // up again every state except kReady.
  enum class State : uint8_t { kUnknown, kReady, kMissingTable, kMissingSet, kWrongType, kError };
  State state = State::kUnknown;
  bool interval = false;
  bool timeout = false;
  std::string problem;  // why it is not ready, for every element that fails on it
};

// One element of a call on its way: one message of a transaction.
struct NftSetBackend::Pending {
  // kWaiting marks an element that still needs a try. kDone and kFailed are final for the call.
  enum class State : uint8_t { kWaiting, kDone, kFailed };
  State state = State::kWaiting;
  size_t index = 0;  // into the call's elements
  bool v6 = false;
  bool full = false;  // a single address, not a shorter network
  const std::string* set = nullptr;
  SetInfo* info = nullptr;
  Range range;
  uint64_t timeout_ms = 0;  // 0: none
  // The sequence number of this element's message in the latest transaction, matched against the
  // answers map.
  uint32_t seq = 0;
};

base::Result<std::unique_ptr<NftSetBackend>> NftSetBackend::Open() {
  mnl_socket* s = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (s == nullptr) return base::Error(fmt::format("netlink socket: {}", ErrnoText(errno)));
  // errno is saved before the socket is closed, so the message reports the bind failure itself.
  if (mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0) {
    const int err = errno;
    mnl_socket_close(s);
    return base::Error(fmt::format("netlink bind: {}", ErrnoText(err)));
  }
  // Acknowledgements without a copy of the message they answer.
  int one = 1;
  mnl_socket_setsockopt(s, NETLINK_CAP_ACK, &one, sizeof one);
  return std::unique_ptr<NftSetBackend>(new NftSetBackend(s));
}

// The port id is read once, from the bound socket.
NftSetBackend::NftSetBackend(mnl_socket* socket)
    : socket_(socket), port_(mnl_socket_get_portid(socket)) {}

NftSetBackend::~NftSetBackend() { mnl_socket_close(socket_); }

bool NftSetBackend::Talk(const std::vector<char>& bytes, std::map<uint32_t, int>& errors,
                         size_t answers, const std::function<void(const nlmsghdr*)>& on_data,
                         int* error) {
  // Big transactions need big buffers: the message goes in one send, and every
  // acknowledgement waits in the receive buffer until it is read.
  const int fd = mnl_socket_get_fd(socket_);
  // Buffers only grow: sndbuf_ remembers the largest size asked for. The FORCE option needs
  // privilege, so when it is refused the plain option is tried, and its result is not checked.
  const size_t want_snd = bytes.size() + 4096;
  if (want_snd > sndbuf_) {
    int v = static_cast<int>(want_snd);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &v, sizeof v) != 0) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
    }
    sndbuf_ = want_snd;
  }
  // 1 KiB per expected answer plus 64 KiB, never less than 1 MiB. For example, 2000 answers give
  // 2,048,000 + 65,536 = 2,113,536 bytes.
  const size_t want_rcv = std::max<size_t>(answers * 1024 + 65536, 1 << 20);
  if (want_rcv > rcvbuf_) {
    int v = static_cast<int>(want_rcv);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &v, sizeof v) != 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
    }
    rcvbuf_ = want_rcv;
  }
  if (mnl_socket_sendto(socket_, bytes.data(), bytes.size()) < 0) {
    *error = errno;
    return false;
  }
  // The kernel handles the whole batch inside the send: every answer is queued by now.
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  for (;;) {
    // Non-blocking reads drain the queue. EAGAIN means every queued answer has been read, and that
    // counts as success.
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      *error = errno;  // ENOBUFS: answers were lost
      return false;
    }
    int len = static_cast<int>(n);
    for (const nlmsghdr* nlh = reinterpret_cast<const nlmsghdr*>(buf.data());
         mnl_nlmsg_ok(nlh, len); nlh = mnl_nlmsg_next(nlh, &len)) {
      if (nlh->nlmsg_type == NLMSG_ERROR) {
        // An error message too short to hold an nlmsgerr is skipped, so its sequence number gets
        // no entry.
        if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) continue;
        const auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
        // Acknowledgements also arrive as NLMSG_ERROR, carrying error 0. The map therefore holds 0
        // for an accepted message and a positive errno for a refused one, and callers read a
        // missing entry as no answer at all.
        errors[nlh->nlmsg_seq] = -e->error;
      } else if (nlh->nlmsg_type != NLMSG_DONE && nlh->nlmsg_type != NLMSG_NOOP) {
        // Other replies, such as the NEWSET that answers a GETSET, go to on_data when the caller
        // gave one.
        if (on_data) on_data(nlh);
      }
    }
  }
}

// Sends one GETSET for the set and sorts the result into a SetInfo state, logging only when that
// state changes.
void NftSetBackend::LookUp(const config::NftSetTarget& target, const std::string& set, bool v6,
                           SetInfo& info) {
  const uint16_t family = FamilyOf(target.Family);
  std::vector<char> bytes(kMessageRoom);
  const uint32_t seq = ++seq_;
  {
    SetPtr s(nftnl_set_alloc());
    nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, target.Table.c_str());
    nftnl_set_set_str(s.get(), NFTNL_SET_NAME, set.c_str());
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(bytes.data(), NFT_MSG_GETSET, family, NLM_F_ACK, seq);
    nftnl_set_nlmsg_build_payload(nlh, s.get());
    bytes.resize(nlh->nlmsg_len);
  }
  std::map<uint32_t, int> errors;
  SetPtr found;
  int sock_error = 0;
  const bool talked = Talk(
      bytes, errors, 1,
      [&](const nlmsghdr* nlh) {
        // Only the first set description that parses is kept.
        if (NFNL_MSG_TYPE(nlh->nlmsg_type) != NFT_MSG_NEWSET || found) return;
        SetPtr s(nftnl_set_alloc());
        if (nftnl_set_nlmsg_parse(nlh, s.get()) == 0) found = std::move(s);
      },
      &sock_error);
  const SetInfo::State before = info.state;
  const std::string name = SetName(target, set);
  // When Talk failed, its socket error is used. Otherwise it is the kernel's answer for this
  // sequence number, or 0 when there was none.
  int err = talked ? (errors.count(seq) ? errors[seq] : 0) : sock_error;
  // A success with no set description attached is treated as a protocol error.
  if (talked && err == 0 && !found) err = EPROTO;
  if (err == ENOENT) {
    // The set or its whole table: ask for the table to say which.
    int terr = 0;
    // Any answer other than ENOENT, including -1 for a socket failure, is taken to mean the table
    // exists and only the set is missing.
    if (AskTable(target, family, &terr) == ENOENT) {
      info.state = SetInfo::State::kMissingTable;
      info.problem = fmt::format("table {} {} does not exist", target.Family, target.Table);
    } else {
      info.state = SetInfo::State::kMissingSet;
      info.problem = fmt::format("set {} does not exist", name);
    }
  } else if (err != 0) {
    info.state = SetInfo::State::kError;
    info.problem = fmt::format("looking up set {}: {}", name, ErrnoText(err));
  } else {
    const uint32_t key_type = nftnl_set_get_u32(found.get(), NFTNL_SET_KEY_TYPE);
    const uint32_t key_len = nftnl_set_get_u32(found.get(), NFTNL_SET_KEY_LEN);
    const uint32_t flags = nftnl_set_get_u32(found.get(), NFTNL_SET_FLAGS);
    const uint32_t want_type = v6 ? kTypeIPv6Addr : kTypeIPv4Addr;
    const uint32_t want_len = v6 ? 16 : 4;
    // A set counts as the wrong type when its key type or key length does not fit the family, or
    // when it is a map or an object set.
    if (key_type != want_type || key_len != want_len || (flags & (NFT_SET_MAP | NFT_SET_OBJECT))) {
      info.state = SetInfo::State::kWrongType;
      info.problem =
          fmt::format("set {} is not a set of type {}", name, v6 ? "ipv6_addr" : "ipv4_addr");
    } else {
      info.state = SetInfo::State::kReady;
      // The interval and timeout flags are cached here: Apply uses them to refuse networks and to
      // decide on timeouts, and Transact uses them to shape elements.
      info.interval = (flags & NFT_SET_INTERVAL) != 0;
      info.timeout = (flags & NFT_SET_TIMEOUT) != 0;
      info.problem.clear();
    }
  }
  // A lookup that ends in the same state logs nothing, so a set that stays missing is reported
  // only once.
  if (info.state == before) return;
  switch (info.state) {
    case SetInfo::State::kReady:
      // "Usable again" is logged only after an earlier failed state, not at the first lookup.
      if (before != SetInfo::State::kUnknown) {
        logger::Log("nft_set: set {} is usable again\n", name);
      }
      if (!info.timeout) {
        logger::Log(
            "nft_set: set {} has no timeout flag: its elements stay until the daemon unbans "
            "them\n",
            name);
      }
      break;
    case SetInfo::State::kMissingTable:
      logger::Log(
          "⚠️ nft_set: {}: bans into set {} fail until it exists; create it with "
          "`nft -f /etc/tavrind/tavrind.nft` (or give the action create: true)\n",
          info.problem, name);
      break;
    case SetInfo::State::kMissingSet:
      logger::Log(
          "⚠️ nft_set: {}: bans into it fail until it exists; create it with "
          "`nft add set {} '{{ type {}; flags interval, timeout; }}'` (or give the action "
          "create: true)\n",
          info.problem, name, v6 ? "ipv6_addr" : "ipv4_addr");
      break;
    case SetInfo::State::kWrongType:
      logger::Log("⚠️ nft_set: {}: bans into it fail\n", info.problem);
      break;
    case SetInfo::State::kError:
      logger::Log("⚠️ nft_set: {}\n", info.problem);
      break;
    case SetInfo::State::kUnknown:
      break;
  }
}

// Returns -1 when the socket failed (with the errno in *socket_error), 0 when the table exists or
// no answer came, and otherwise the kernel's errno, such as ENOENT.
int NftSetBackend::AskTable(const config::NftSetTarget& target, uint16_t family,
                            int* socket_error) {
  std::vector<char> bytes(kMessageRoom);
  const uint32_t seq = ++seq_;
  std::unique_ptr<nftnl_table, TableDeleter> t(nftnl_table_alloc());
  nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, target.Table.c_str());
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(bytes.data(), NFT_MSG_GETTABLE, family, NLM_F_ACK, seq);
  nftnl_table_nlmsg_build_payload(nlh, t.get());
  bytes.resize(nlh->nlmsg_len);
  std::map<uint32_t, int> errors;
  if (!Talk(bytes, errors, 1, nullptr, socket_error)) return -1;
  const auto answer = errors.find(seq);
  return answer == errors.end() ? 0 : answer->second;
}

// Sends one batch: the table, each named set, and, only when the table was new, an input chain
// with one drop rule per set.
base::Status NftSetBackend::Create(const config::NftSetTarget& target) {
  const uint16_t family = FamilyOf(target.Family);
  // Whether the table exists decides whether the chain and its rules are made: in a table
  // someone else made, the rules are theirs.
  int terr = 0;
  const int table = AskTable(target, family, &terr);
  if (table < 0) return base::Error(fmt::format("netlink: {}", ErrnoText(terr)));
  const bool fresh_table = table == ENOENT;
  std::vector<char> bytes(kMessageRoom * 8);
  size_t used = 0;
  std::vector<uint32_t> seqs;
  // room() keeps at least kMessageRoom bytes free at `used`, growing the buffer when needed. Since
  // that growth can move the data, each message is built at the pointer room() returns just before
  // it. done() moves `used` past the finished message.
  auto room = [&]() -> char* {
    if (bytes.size() < used + kMessageRoom) bytes.resize(used + kMessageRoom);
    return bytes.data() + used;
  };
  auto done = [&](nlmsghdr* nlh) { used += nlh->nlmsg_len; };
  // The batch begin takes a sequence number just before the table message's, and begin_seq is
  // derived from that below.
  done(nftnl_batch_begin(room(), ++seq_));
  {
    std::unique_ptr<nftnl_table, TableDeleter> t(nftnl_table_alloc());
    nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, target.Table.c_str());
    const uint32_t seq = ++seq_;
    nlmsghdr* nlh =
        nftnl_nlmsg_build_hdr(room(), NFT_MSG_NEWTABLE, family, NLM_F_CREATE | NLM_F_ACK, seq);
    nftnl_table_nlmsg_build_payload(nlh, t.get());
    done(nlh);
    seqs.push_back(seq);
  }
  struct Made {
    const std::string* name;
    bool v6;
    uint32_t id;
  };
  std::vector<Made> made;
  uint32_t id = 0;
  // The IPv4 set comes first, then the IPv6 set, and empty names are skipped. If only an IPv6 set
  // is named, it gets id 1.
  for (const auto& [name, v6] : {std::pair{&target.IPv4, false}, std::pair{&target.IPv6, true}}) {
    if (name->empty()) continue;
    made.push_back({name, v6, ++id});
    SetPtr s(nftnl_set_alloc());
    nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, target.Table.c_str());
    nftnl_set_set_str(s.get(), NFTNL_SET_NAME, name->c_str());
    nftnl_set_set_u32(s.get(), NFTNL_SET_FAMILY, family);
    nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_TYPE, v6 ? kTypeIPv6Addr : kTypeIPv4Addr);
    nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_LEN, v6 ? 16 : 4);
    nftnl_set_set_u32(s.get(), NFTNL_SET_FLAGS, NFT_SET_INTERVAL | NFT_SET_TIMEOUT);
    nftnl_set_set_u64(s.get(), NFTNL_SET_TIMEOUT, kDefaultSetTimeoutMs);
    // The batch-local id lets a rule's lookup name a set created in the same batch.
    nftnl_set_set_u32(s.get(), NFTNL_SET_ID, id);
    const uint32_t seq = ++seq_;
    nlmsghdr* nlh =
        nftnl_nlmsg_build_hdr(room(), NFT_MSG_NEWSET, family, NLM_F_CREATE | NLM_F_ACK, seq);
    nftnl_set_nlmsg_build_payload(nlh, s.get());
    done(nlh);
    seqs.push_back(seq);
  }
  // Chain and rules are made only in a table this call creates; an existing table keeps the rules
  // it already has.
  if (fresh_table) {
    static constexpr char kChain[] = "input";
    std::unique_ptr<nftnl_chain, ChainDeleter> c(nftnl_chain_alloc());
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TABLE, target.Table.c_str());
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_NAME, kChain);
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_HOOKNUM, NF_INET_LOCAL_IN);
    nftnl_chain_set_s32(c.get(), NFTNL_CHAIN_PRIO, -10);  // filter - 10
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TYPE, "filter");
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_POLICY, NF_ACCEPT);
    uint32_t seq = ++seq_;
    nlmsghdr* nlh =
        nftnl_nlmsg_build_hdr(room(), NFT_MSG_NEWCHAIN, family, NLM_F_CREATE | NLM_F_ACK, seq);
    nftnl_chain_nlmsg_build_payload(nlh, c.get());
    done(nlh);
    seqs.push_back(seq);
    for (const Made& m : made) {
      // An ip table sees IPv4 packets only, an ip6 table IPv6 ones.
      if ((family == NFPROTO_IPV4 && m.v6) || (family == NFPROTO_IPV6 && !m.v6)) continue;
      std::unique_ptr<nftnl_rule, RuleDeleter> r(nftnl_rule_alloc());
      nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, target.Table.c_str());
      nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, kChain);
      // In an inet table, the rule first compares the packet's protocol family, so the IPv4 rule
      // never reads an IPv6 header and the other way round.
      if (family == NFPROTO_INET) {
        nftnl_expr* meta = nftnl_expr_alloc("meta");
        nftnl_expr_set_u32(meta, NFTNL_EXPR_META_KEY, NFT_META_NFPROTO);
        nftnl_expr_set_u32(meta, NFTNL_EXPR_META_DREG, NFT_REG_1);
        nftnl_rule_add_expr(r.get(), meta);
        nftnl_expr* cmp = nftnl_expr_alloc("cmp");
        nftnl_expr_set_u32(cmp, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
        nftnl_expr_set_u32(cmp, NFTNL_EXPR_CMP_OP, NFT_CMP_EQ);
        nftnl_expr_set_u8(cmp, NFTNL_EXPR_CMP_DATA, m.v6 ? NFPROTO_IPV6 : NFPROTO_IPV4);
        nftnl_rule_add_expr(r.get(), cmp);
      }
      nftnl_expr* payload = nftnl_expr_alloc("payload");
      nftnl_expr_set_u32(payload, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
      nftnl_expr_set_u32(payload, NFTNL_EXPR_PAYLOAD_BASE, NFT_PAYLOAD_NETWORK_HEADER);
      nftnl_expr_set_u32(payload, NFTNL_EXPR_PAYLOAD_OFFSET, m.v6 ? 8 : 12);  // source
      nftnl_expr_set_u32(payload, NFTNL_EXPR_PAYLOAD_LEN, m.v6 ? 16 : 4);
      nftnl_rule_add_expr(r.get(), payload);
      nftnl_expr* lookup = nftnl_expr_alloc("lookup");
      nftnl_expr_set_u32(lookup, NFTNL_EXPR_LOOKUP_SREG, NFT_REG_1);
      nftnl_expr_set_str(lookup, NFTNL_EXPR_LOOKUP_SET, m.name->c_str());
      nftnl_expr_set_u32(lookup, NFTNL_EXPR_LOOKUP_SET_ID, m.id);
      nftnl_rule_add_expr(r.get(), lookup);
      nftnl_expr* verdict = nftnl_expr_alloc("immediate");
      nftnl_expr_set_u32(verdict, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
      nftnl_expr_set_u32(verdict, NFTNL_EXPR_IMM_VERDICT, NF_DROP);
      nftnl_rule_add_expr(r.get(), verdict);
      seq = ++seq_;
      nlh = nftnl_nlmsg_build_hdr(room(), NFT_MSG_NEWRULE, family,
                                  NLM_F_CREATE | NLM_F_APPEND | NLM_F_ACK, seq);
      nftnl_rule_nlmsg_build_payload(nlh, r.get());
      done(nlh);
      seqs.push_back(seq);
    }
  }
  // The batch begin took the sequence number just before the first message's.
  const uint32_t begin_seq = seqs.front() - 1;
  done(nftnl_batch_end(room(), ++seq_));
  bytes.resize(used);
  std::map<uint32_t, int> errors;
  int err = 0;
  // One answer is expected per message, plus two for the batch begin and end.
  if (!Talk(bytes, errors, seqs.size() + 2, nullptr, &err)) {
    return base::Error(fmt::format("netlink: {}", ErrnoText(err)));
  }
  for (const auto& [seq, e] : errors) {
    // Any nonzero answer, or any answer at all for the batch begin, fails the whole creation.
    if (e != 0 || seq == begin_seq) {
      return base::Error(
          fmt::format("creating table {} {}: {}", target.Family, target.Table, ErrnoText(e)));
    }
  }
  logger::Log("nft_set: created {} in table {} {} (create: true)\n",
              fresh_table ? "the table, its sets and input chain" : "the missing sets",
              target.Family, target.Table);
  return base::Status::Ok();
}

// sets_ is keyed by family, table and set name. A kReady entry is returned without talking to the
// kernel; any other state is looked up again and, when missing with create: true, created and then
// looked up once more.
NftSetBackend::SetInfo& NftSetBackend::Usable(const config::NftSetTarget& target,
                                              const std::string& set, bool v6) {
  std::unique_ptr<SetInfo>& slot = sets_[SetKey{target.Family, target.Table, set}];
  if (!slot) slot = std::make_unique<SetInfo>();
  SetInfo& info = *slot;
  if (info.state == SetInfo::State::kReady) return info;
  LookUp(target, set, v6, info);
  const bool missing =
      info.state == SetInfo::State::kMissingTable || info.state == SetInfo::State::kMissingSet;
  if (missing && target.Create) {
    if (base::Status err = Create(target); !err.ok()) {
      // When creation fails, the info keeps the state from the first lookup, so elements fail with
      // its problem text.
      logger::Log("⚠️ nft_set: {}\n", err.error());
      return info;
    }
    LookUp(target, set, v6, info);
  }
  return info;
}

// True only when every named set is ready. A target that names no set at all gives true.
bool NftSetBackend::Prepare(const config::NftSetTarget& target) {
  base::MutexLock lock(mu_);
  bool ok = true;
  if (!target.IPv4.empty())
    ok &= Usable(target, target.IPv4, false).state == SetInfo::State::kReady;
  if (!target.IPv6.empty()) ok &= Usable(target, target.IPv6, true).state == SetInfo::State::kReady;
  return ok;
}

std::vector<NftOutcome> NftSetBackend::Add(const config::NftSetTarget& target,
                                           std::span<const NftElement> elements) {
  // The lock is held for the whole call, so only one conversation uses the socket and seq_ at a
  // time.
  base::MutexLock lock(mu_);
  return Apply(Op::kAdd, target, elements);
}

std::vector<NftOutcome> NftSetBackend::Delete(const config::NftSetTarget& target,
                                              std::span<const NftElement> elements) {
  base::MutexLock lock(mu_);
  return Apply(Op::kDelete, target, elements);
}

std::vector<NftOutcome> NftSetBackend::Apply(Op op, const config::NftSetTarget& target,
                                             std::span<const NftElement> elements) {
  std::vector<NftOutcome> out(elements.size());
  const char* verb = op == Op::kAdd ? "add" : "delete";
  auto fail = [&](size_t i, std::string_view why) {
    out[i].state = NftOutcome::State::kFailed;
    out[i].error = fmt::format("nft_set: cannot {} element {}: {}", verb,
                               base::Printable(elements[i].text), why);
  };
  std::vector<Pending> all;
  all.reserve(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    // Elements that do not parse fail here and never reach the kernel.
    const std::optional<analyzer::Network> n = ElementNetwork(elements[i].text);
    if (!n) {
      fail(i, "not an address or network");
      continue;
    }
    const std::string& set = n->addr.v6 ? target.IPv6 : target.IPv4;
    // An address whose family has no set is reported as kNoSet, not as a failure.
    if (set.empty()) {
      out[i].state = NftOutcome::State::kNoSet;
      continue;
    }
    Pending& p = all.emplace_back();
    p.index = i;
    p.v6 = n->addr.v6;
    p.set = &set;
    p.range = RangeOf(*n);
    // Full means the prefix covers the whole address: a bare address, a /32 or a /128.
    p.full = n->bits == (p.v6 ? 128 : 32);
  }
  // A set that vanished during the call (a flushed ruleset) is looked up again, and
  // re-created with create: true; its elements get one more try.
  for (int round = 0; round < 2; ++round) {
    std::vector<Pending*> todo;
    for (Pending& p : all) {
      if (p.state != Pending::State::kWaiting) continue;
      SetInfo& info = Usable(target, *p.set, p.v6);
      p.info = &info;
      if (info.state != SetInfo::State::kReady) {
        const bool missing = info.state == SetInfo::State::kMissingTable ||
                             info.state == SetInfo::State::kMissingSet;
        // Deleting from a set or table that does not exist counts as done, because nothing is left
        // to remove.
        if (op == Op::kDelete && missing) {
          p.state = Pending::State::kDone;  // nothing left to delete
        } else {
          p.state = Pending::State::kFailed;
          fail(p.index, info.problem);
        }
        continue;
      }
      // A set without the interval flag can only take single addresses.
      if (!info.interval && !p.full) {
        p.state = Pending::State::kFailed;
        fail(p.index, fmt::format("set {} has no interval flag, so it takes single addresses only",
                                  SetName(target, *p.set)));
        continue;
      }
      // An element gets its own timeout only when adding, when the set has the timeout flag, and
      // when the duration is positive; otherwise 0, and no timeout is sent with it.
      p.timeout_ms = op == Op::kAdd && info.timeout && elements[p.index].timeout > base::Duration(0)
                         ? TimeoutMs(elements[p.index].timeout)
                         : 0;
      todo.push_back(&p);
    }
    bool vanished = false;
    // Resends without the refused messages until the kernel takes the rest: each round
    // has fewer messages, so this ends.
    while (!todo.empty()) {
      const auto count = static_cast<std::ptrdiff_t>(std::min(todo.size(), kMaxMessages));
      const std::vector<Pending*> chunk(todo.begin(), todo.begin() + count);
      todo.erase(todo.begin(), todo.begin() + count);
      std::map<uint32_t, int> errors;
      int batch_error = 0;
      // A socket failure or a refused batch fails every element of the chunk with the same
      // message.
      if (base::Status err = Transact(op, target, chunk, errors, &batch_error); !err.ok()) {
        for (Pending* p : chunk) {
          p->state = Pending::State::kFailed;
          fail(p->index, err.error().message());
        }
        continue;
      }
      std::vector<Pending*> accepted;
      for (Pending* p : chunk) {
        auto it = errors.find(p->seq);
        // With the acknowledgement flag set, every message should get an entry. A missing one
        // means the message was not handled.
        if (it == errors.end()) {
          // Every message asks for an answer: one that got none was not handled.
          p->state = Pending::State::kFailed;
          fail(p->index, "no answer from the kernel");
        } else if (it->second == 0) {
          accepted.push_back(p);
        } else if (it->second == ENOENT && op == Op::kDelete) {
          p->state = Pending::State::kDone;  // not there (expired): deleted already
        } else if (it->second == ENOENT) {
          // The table or the set went away since it was looked up.
          p->info->state = SetInfo::State::kUnknown;
          vanished = true;
        } else {
          p->state = Pending::State::kFailed;
          out[p->index].state = NftOutcome::State::kFailed;
          out[p->index].error =
              fmt::format("nft_set: kernel refused to {} element {} in set {}: {}", verb,
                          elements[p->index].text, SetName(target, *p->set), ErrnoText(it->second));
        }
      }
      if (accepted.size() == chunk.size()) {
        for (Pending* p : chunk) p->state = Pending::State::kDone;
      } else {
        // The transaction was undone as a whole: the accepted rest goes again.
        todo.insert(todo.begin(), accepted.begin(), accepted.end());
      }
    }
    // Without a vanished set, one round is enough.
    if (!vanished) break;
  }
  // Elements still waiting after both rounds belonged to a set that vanished twice or could not be
  // restored.
  for (Pending& p : all) {
    if (p.state != Pending::State::kWaiting) continue;
    fail(p.index, p.info->problem.empty() ? "the set went away" : p.info->problem);
  }
  return out;
}

// Builds one batch (begin, one message per element, end) and returns an error only for a socket
// failure or a refused batch. Per-element answers are left in `errors`.
base::Status NftSetBackend::Transact(Op op, const config::NftSetTarget& target,
                                     const std::vector<Pending*>& chunk,
                                     std::map<uint32_t, int>& errors, int* batch_error) {
  const uint16_t family = FamilyOf(target.Family);
  std::vector<char> bytes(kMessageRoom * (chunk.size() + 2));
  size_t used = 0;
  const uint32_t begin_seq = ++seq_;
  used += nftnl_batch_begin(bytes.data(), begin_seq)->nlmsg_len;
  for (Pending* p : chunk) {
    // Two rooms are kept free because an interval element can carry both a start and an end.
    if (bytes.size() < used + kMessageRoom * 2) bytes.resize(bytes.size() * 2);
    SetPtr s(nftnl_set_alloc());
    nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, target.Table.c_str());
    nftnl_set_set_str(s.get(), NFTNL_SET_NAME, p->set->c_str());
    nftnl_set_elem* start = nftnl_set_elem_alloc();
    nftnl_set_elem_set(start, NFTNL_SET_ELEM_KEY, p->range.first.data(),
                       static_cast<uint32_t>(p->range.width));
    if (p->timeout_ms > 0) nftnl_set_elem_set_u64(start, NFTNL_SET_ELEM_TIMEOUT, p->timeout_ms);
    const bool interval = p->info->interval;
    // An open range has no end element, because `next` wrapped to zero. Instead, the start element
    // carries kOpenIntervalUdata when adding.
    if (interval && p->range.open && op == Op::kAdd) {
      nftnl_set_elem_set(start, NFTNL_SET_ELEM_USERDATA, kOpenIntervalUdata,
                         sizeof kOpenIntervalUdata);
    }
    nftnl_set_elem_add(s.get(), start);  // the set owns it now
    if (interval && !p->range.open) {
      nftnl_set_elem* end = nftnl_set_elem_alloc();
      nftnl_set_elem_set(end, NFTNL_SET_ELEM_KEY, p->range.next.data(),
                         static_cast<uint32_t>(p->range.width));
      nftnl_set_elem_set_u32(end, NFTNL_SET_ELEM_FLAGS, NFT_SET_ELEM_INTERVAL_END);
      nftnl_set_elem_add(s.get(), end);
    }
    p->seq = ++seq_;
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(
        bytes.data() + used, op == Op::kAdd ? NFT_MSG_NEWSETELEM : NFT_MSG_DELSETELEM, family,
        static_cast<uint16_t>((op == Op::kAdd ? NLM_F_CREATE : 0) | NLM_F_ACK), p->seq);
    nftnl_set_elems_nlmsg_build_payload(nlh, s.get());
    used += nlh->nlmsg_len;
  }
  if (bytes.size() < used + kMessageRoom) bytes.resize(used + kMessageRoom);
  used += nftnl_batch_end(bytes.data() + used, ++seq_)->nlmsg_len;
  bytes.resize(used);
  int sock_error = 0;
  // Only the element answers are counted when sizing the receive buffer.
  if (!Talk(bytes, errors, chunk.size(), nullptr, &sock_error)) {
    return base::Error(fmt::format("netlink: {}", ErrnoText(sock_error)));
  }
  if (auto it = errors.find(begin_seq); it != errors.end() && it->second != 0) {
    // The batch as a whole was refused (without CAP_NET_ADMIN, for one).
    *batch_error = it->second;
    return base::Error(ErrnoText(it->second));
  }
  return base::Status::Ok();
}

// Writes every unit that fits, from days down to milliseconds, and skips units that come to zero.
// For example, 90,061,001 ms gives "1d1h1m1s1ms", and 3,600,000 ms gives "1h". Anything at or
// below zero gives "1ms", which matches TimeoutMs's minimum.
std::string NftDurationText(base::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0) return "1ms";
  std::string out;
  const struct {
    int64_t size;
    const char* unit;
  } units[] = {{86'400'000, "d"}, {3'600'000, "h"}, {60'000, "m"}, {1000, "s"}, {1, "ms"}};
  for (const auto& u : units) {
    if (ms >= u.size) {
      out += fmt::format("{}{}", ms / u.size, u.unit);
      ms %= u.size;
    }
  }
  return out;
}

// Returns an Error for text that is neither an address nor a network, an empty string when the
// family has no set, and otherwise the command with the element as it was given.
base::Result<std::string> NftCommandText(const config::NftSetTarget& target, bool add,
                                         std::string_view element, base::Duration timeout) {
  const std::optional<analyzer::Network> n = ElementNetwork(element);
  if (!n) {
    return base::Error(
        fmt::format("nft_set: {} is not an address or network", base::Printable(element)));
  }
  const std::string& set = n->addr.v6 ? target.IPv6 : target.IPv4;
  if (set.empty()) return std::string();
  const std::string family = target.Family.empty() ? "inet" : target.Family;
  // A delete never carries a timeout.
  if (!add)
    return fmt::format("nft delete element {} {} {} {{ {} }}", family, target.Table, set, element);
  // A duration that is not positive gives an add without a timeout, so the element falls under the
  // set's own default.
  if (timeout <= base::Duration(0)) {
    return fmt::format("nft add element {} {} {} {{ {} }}", family, target.Table, set, element);
  }
  return fmt::format("nft add element {} {} {} {{ {} timeout {} }}", family, target.Table, set,
                     element, NftDurationText(timeout));
}

}  // namespace tavrind::executor

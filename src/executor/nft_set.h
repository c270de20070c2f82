// The native nftables backend of nft_set actions: bans go into nftables sets as elements,
// over one NETLINK_NETFILTER socket, in one transaction per call, with messages built by
// libnftnl; nothing is parsed from text and no process runs.
//
// Each element carries the ban's duration as its timeout, so the kernel lifts a ban even
// when the daemon is gone. On a set with the interval flag an address or network goes in
// as a start element (with the timeout) and an end element flagged
// NFT_SET_ELEM_INTERVAL_END, the next address after the range (none when the range ends at
// the last address), as nft itself sends them; a plain set takes the address alone and
// refuses a network.
//
// A transaction is atomic: one refused element would undo the rest. Every message asks for
// an acknowledgement, so the kernel answers each sequence number; the refused messages are
// dropped and the rest resent, so a refused element fails alone with the kernel's reason.
//
// Sets are looked up (key type, interval and timeout flags) before their first use, and
// again after they were found missing. A missing table or set, a set of the wrong key type
// and their return are logged once per change; while a set is unusable the elements for it
// fail. With create: true a missing table and missing sets are created as the shipped
// tavrind.nft defines them (interval and timeout flags, a default timeout of 7 days; for
// a new table also its input chain dropping the sets' addresses).
//
// Threads: any thread may call any method; one mutex serialises the socket, the sequence
// numbers and the known sets, and is held for one call (one transaction and its answers,
// a fraction of a millisecond for a hundred elements). The daemon calls it from every
// jail's ban consumer and unban timer threads. While holding it, only the logger's lock is
// taken.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "config/config.h"

struct mnl_socket;
struct nlmsghdr;

namespace tavrind::executor {

// One element of a call: an address or a network (CIDR) as the ban names it.
struct NftElement {
  std::string_view text;
  base::Duration timeout{0};  // adds only: the element's timeout; 0: the set's default
};

// What became of one element.
struct NftOutcome {
  enum class State : uint8_t {
    kDone,    // added or deleted (a delete of an element that is not there is done too)
    kNoSet,   // the action names no set for the element's family: nothing to do
    kFailed,  // see error
  };
  State state = State::kDone;
  std::string error;  // kFailed: which element, and why (the kernel's reason)
};

class NftSetBackend {
 public:
  // Opens and binds the socket (close-on-exec).
  static base::Result<std::unique_ptr<NftSetBackend>> Open();
  ~NftSetBackend();
  NftSetBackend(const NftSetBackend&) = delete;
  NftSetBackend& operator=(const NftSetBackend&) = delete;

  // Looks the sets of `target` up (creating them with create: true), logging a missing
  // table or set, or a wrong key type, once. True when every set it names is usable.
  bool Prepare(const config::NftSetTarget& target) EXCLUDES(mu_);

  // Adds each element, with its timeout, to the set of its family, all in one transaction
  // (very large calls are cut into transactions of kMaxMessages elements). One outcome per
  // element, in order.
  std::vector<NftOutcome> Add(const config::NftSetTarget& target,
                              std::span<const NftElement> elements) EXCLUDES(mu_);

  // Deletes each element from the set of its family, in one transaction; an element that
  // is not there (expired by its timeout, or deleted by hand) counts as deleted.
  std::vector<NftOutcome> Delete(const config::NftSetTarget& target,
                                 std::span<const NftElement> elements) EXCLUDES(mu_);

  // Elements per transaction: bounds the acknowledgements waiting in the socket's buffer.
  static constexpr size_t kMaxMessages = 8192;

 private:
  NftSetBackend(mnl_socket* socket);

  struct SetInfo;
  using SetKey = std::tuple<std::string, std::string, std::string>;  // family, table, set

  enum class Op : uint8_t { kAdd, kDelete };
  struct Pending;
  std::vector<NftOutcome> Apply(Op op, const config::NftSetTarget& target,
                                std::span<const NftElement> elements) REQUIRES(mu_);
  // The known state of one set, looking it up (and creating it) when it is not usable.
  SetInfo& Usable(const config::NftSetTarget& target, const std::string& set, bool v6)
      REQUIRES(mu_);
  void LookUp(const config::NftSetTarget& target, const std::string& set, bool v6, SetInfo& info)
      REQUIRES(mu_);
  // Creates what is missing of the table and the sets of `target`.
  base::Status Create(const config::NftSetTarget& target) REQUIRES(mu_);
  // Asks the kernel for the target's table: 0 when it exists, else the kernel's error
  // (ENOENT: no such table), or -1 when the socket failed (*socket_error says why).
  int AskTable(const config::NftSetTarget& target, uint16_t family, int* socket_error)
      REQUIRES(mu_);
  // Sends one transaction holding one message per element of `chunk` (each gets its
  // sequence number) and collects the kernel's answer to each (0: accepted) into `errors`.
  // A failed socket, or an error of the batch as a whole, comes back as the status.
  base::Status Transact(Op op, const config::NftSetTarget& target,
                        const std::vector<Pending*>& chunk, std::map<uint32_t, int>& errors,
                        int* batch_error) REQUIRES(mu_);
  // Sends `bytes` and collects the answers already queued (the kernel handles a message
  // inside the send): errno per sequence number; for a data message, calls on_data.
  // `answers` sizes the receive buffer. False when the socket failed (errno in *error).
  bool Talk(const std::vector<char>& bytes, std::map<uint32_t, int>& errors, size_t answers,
            const std::function<void(const ::nlmsghdr*)>& on_data, int* error) REQUIRES(mu_);

  base::Mutex mu_;
  mnl_socket* const socket_;  // owned; closed by the destructor
  uint32_t port_ = 0;
  uint32_t seq_ GUARDED_BY(mu_) = 0;
  size_t sndbuf_ GUARDED_BY(mu_) = 0;
  size_t rcvbuf_ GUARDED_BY(mu_) = 0;
  std::map<SetKey, std::unique_ptr<SetInfo>> sets_ GUARDED_BY(mu_);
};

// The timeout as nft writes it: "1d2h", "90s" is "1m30s", "500ms".
std::string NftDurationText(base::Duration d);

// The command that does by hand what the backend does for one element: "nft add element
// inet tavrind banned_v4 { 192.0.2.7 timeout 1h }" (no timeout part for 0), or "nft delete
// element ...". Empty when the target names no set for the element's family, an error when
// the text is not an address or network.
base::Result<std::string> NftCommandText(const config::NftSetTarget& target, bool add,
                                         std::string_view element, base::Duration timeout);

}  // namespace tavrind::executor

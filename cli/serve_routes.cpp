/*
 * Turns HTTP requests into replies: it screens them, routes them, checks addresses and words the
 * lookup results. Screen refuses by route, method, token and client rate without reading the body;
 * Handle repeats none of these checks except the route, so Screen has to run first. Handle then
 * dispatches on RouteOf to one lookup, a batch, or the health and metrics texts. Replies leave
 * through the pDone callback, for a lookup from within the lookup's own callback, and a batch may
 * answer with a TBatchStream that fills later. Records and lookup errors pass through FMask before
 * they reach a body.
 */
#include "cli/serve_routes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include <orbisto/addresses.h>
#include <orbisto/batch.h>
#include <orbisto/services.h>

#include "cli/record.h"
#include "cli/serve_lookup.h"
#include "cli/text.h"

namespace orbisto::cli {

namespace {

// The path "/" gives no segments. When Valid is false, Segments may hold only the parts before the
// bad one. Query is still encoded; QueryValue decodes the value it picks.
struct TTarget {
  std::vector<std::string> Segments;  // percent-decoded
  std::string Query;
  bool Valid = true;
};

int HexValue(char pC) noexcept {
  if (pC >= '0' && pC <= '9') {
    return pC - '0';
  }
  if (pC >= 'a' && pC <= 'f') {
    return pC - 'a' + 10;
  }
  if (pC >= 'A' && pC <= 'F') {
    return pC - 'A' + 10;
  }
  return -1;
}

// Percent-decoded, "+" kept; nothing for a bad escape or a NUL.
std::optional<std::string> Decoded(std::string_view pText) {
  std::string text;
  text.reserve(pText.size());
  for (std::size_t i = 0; i < pText.size(); ++i) {
    if (pText[i] != '%') {
      text += pText[i];
      continue;
    }
    // The second digit, at i + 2, must still be inside the text: "%4" at the end is refused, "%41"
    // passes.
    if (i + 2 >= pText.size()) {
      return std::nullopt;
    }
    const int high = HexValue(pText[i + 1]);
    const int low = HexValue(pText[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) {
      return std::nullopt;
    }
    // "%3A" gives 3 * 16 + 10 = 58, a colon.
    text += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return text;
}

// Splits at slashes first and decodes each segment afterwards, so an encoded slash, "%2F", stays
// inside its segment. RouteOf looks at the same raw slashes, which is what lets Handle index
// Segments by route.
TTarget SplitTarget(std::string_view pTarget) {
  TTarget target;
  const std::size_t question = pTarget.find('?');
  std::string_view path = pTarget.substr(0, question);
  if (question != std::string_view::npos) {
    target.Query = std::string(pTarget.substr(question + 1));
  }
  if (path.empty() || path.front() != '/') {
    target.Valid = false;
    return target;
  }
  path.remove_prefix(1);
  if (path.empty()) {
    return target;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::optional<std::string> segment =
        Decoded(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (!segment) {
      target.Valid = false;
      return target;
    }
    target.Segments.push_back(*segment);
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  // "/8.8.8.8/" is "/8.8.8.8".
  if (target.Segments.size() > 1 && target.Segments.back().empty()) {
    target.Segments.pop_back();
  }
  return target;
}

// A query parameter's decoded value ("+" as a space): false when absent; pBad for an escape
// that decodes to nothing.
bool QueryValue(std::string_view pQuery, std::string_view pName, std::string& pValue, bool& pBad) {
  // The first pair with the name wins and later duplicates are not looked at. The name is compared
  // undecoded. A bare "lang" without "=" counts as present with an empty value.
  while (!pQuery.empty()) {
    const std::size_t amp = pQuery.find('&');
    const std::string_view pair = pQuery.substr(0, amp);
    const std::size_t equals = pair.find('=');
    if (pair.substr(0, equals) == pName) {
      std::string value(equals == std::string_view::npos ? std::string_view()
                                                         : pair.substr(equals + 1));
      // Before decoding, so that only a literal plus becomes a space: "a+b%2Bc" gives "a b+c".
      std::replace(value.begin(), value.end(), '+', ' ');
      const std::optional<std::string> decoded = Decoded(value);
      pBad = !decoded;
      pValue = decoded.value_or(std::string());
      return true;
    }
    if (amp == std::string_view::npos) {
      break;
    }
    pQuery.remove_prefix(amp + 1);
  }
  return false;
}

// A language tag as services take them: "en", "pt-BR", "zh-Hans".
bool LanguageTag(std::string_view pText) {
  if (pText.empty() || pText.size() > 16) {
    return false;
  }
  return std::all_of(pText.begin(), pText.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool IsOffline(const std::string& pProvider) {
  const TOrbistoService* service = FindOrbistoService(pProvider);
  return service != nullptr && service->Offline;
}

// How a failed lookup is answered; the table is in docs/serve.md.
TServeReply LookupFailure(const TOrbistoBatchResult& pResult, const TOrbistoKeyMask& pMask) {
  // Callers come here only when the result has no Record; Error must be set then, since it is
  // dereferenced unchecked.
  const EOrbistoRequestException& error = *pResult.Error;
  std::string message = error.what();
  pMask.Apply(message);
  const bool offline = IsOffline(error.Provider());
  // Tested before the kind, so a 429 gets this answer whatever kind the error has. The caller sees
  // 503, because 429 is what Screen answers when the caller itself is over the limit.
  if (error.StatusCode() == 429) {
    TServeReply reply = ServeFailure(503, "service_rate_limited", message);
    const std::string wait = error.ResponseHeader("Retry-After");
    // Only a short run of digits is passed on. A Retry-After in the header's date form is dropped,
    // and the reply goes out without one.
    if (!wait.empty() && wait.size() < 10 &&
        std::all_of(wait.begin(), wait.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      reply.Headers.emplace_back("Retry-After", wait);
    }
    return reply;
  }
  switch (error.Kind()) {
    case orbEXCEPTION_NO_CONTENT:
      // These two kinds have a special answer only for an offline provider; from an online one
      // they leave the switch and become the 502 at the end. A provider that FindOrbistoService
      // does not know counts as online.
      if (offline) {
        return ServeFailure(404, "not_found", message);
      }
      break;
    case orbEXCEPTION_UNKNOWN:
      if (offline) {
        return ServeFailure(503, "no_database", message);
      }
      break;
    case orbEXCEPTION_HTTP:
      if (error.Cause() == TOrbistoTransportCause::ConnectTimeout ||
          error.Cause() == TOrbistoTransportCause::ReceiveStall ||
          error.Cause() == TOrbistoTransportCause::Deadline) {
        return ServeFailure(504, "service_timeout", message);
      }
      break;
    default:
      break;
  }
  return ServeFailure(502, "service_failed", message);
}

// An address text the lookups would refuse, answered without asking them.
std::optional<TServeReply> Refusal(const std::string& pText, std::string& pCanonical) {
  // Returns the refusal, or nothing and the checked address in pCanonical, which stays untouched
  // on a refusal. A refused text in a special-purpose range gets 422, any other refused text 400.
  TOrbistoAddressCheck check = OrbistoCheckAddress(pText);
  if (!check.Refusal.empty()) {
    return OrbistoSpecialPurpose(pText) ? ServeFailure(422, "reserved_range", check.Refusal)
                                        : ServeFailure(400, "invalid_address", check.Refusal);
  }
  pCanonical = std::move(check.Address);
  return std::nullopt;
}

std::string BatchFailureJSON(const std::string& pAddress, const TServeReply& pFailure) {
  // {"ip":…,"error":{…}}: the failure's own body with the address in front.
  return "{\"ip\":" + JSONString(pAddress) + "," + pFailure.Body.substr(1);
}

// The addresses of a batch body: a JSON array of strings, or one a line.
std::optional<std::vector<std::string>> BatchAddresses(const std::string& pBody, std::size_t pMost,
                                                       TServeReply& pFailure) {
  // Returns nothing only with pFailure filled in. An empty body gives an empty list, not a
  // failure, and the items are not checked as addresses here: Batch answers a bad one in its own
  // place.
  std::vector<std::string> addresses;
  const std::string_view body = TrimBlanks(pBody);
  if (!body.empty() && body.front() == '[') {
    // The last argument turns exceptions off; malformed JSON comes back as a discarded value.
    const nlohmann::json array = nlohmann::json::parse(body, nullptr, false);
    if (array.is_discarded() || !array.is_array()) {
      pFailure = ServeFailure(400, "bad_request", "the body is not a JSON array of addresses");
      return std::nullopt;
    }
    // Checked before any string is copied out of the array.
    if (array.size() > pMost) {
      pFailure = ServeFailure(413, "too_many_addresses",
                              "at most " + std::to_string(pMost) + " addresses a batch");
      return std::nullopt;
    }
    for (const auto& item : array) {
      if (!item.is_string()) {
        pFailure = ServeFailure(400, "bad_request", "every item of the array must be a string");
        return std::nullopt;
      }
      addresses.push_back(item.get<std::string>());
    }
    return addresses;
  }
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    end = end == std::string_view::npos ? body.size() : end;
    const std::string_view line = TrimBlanks(body.substr(start, end - start));
    if (!line.empty()) {
      // Tested before adding, so exactly pMost addresses pass and the next one is refused. Blank
      // lines do not count.
      if (addresses.size() == pMost) {
        pFailure = ServeFailure(413, "too_many_addresses",
                                "at most " + std::to_string(pMost) + " addresses a batch");
        return std::nullopt;
      }
      addresses.emplace_back(line);
    }
    start = end + 1;
  }
  return addresses;
}

// A batch's answers in order, each written as soon as it and those before it are done.
class TBatchStream : public TServeStream, public std::enable_shared_from_this<TBatchStream> {
 public:
  // One slot per address, empty until Set fills it. pLines selects one answer a line instead of
  // one JSON array.
  TBatchStream(std::size_t pCount, bool pLines) : FItems(pCount), FLines(pLines) {}

  // Answers may arrive in any order and from several threads. With Next waiting on item 0, Set(2)
  // only stores its text; Set(0) then delivers item 0 and stops before the missing item 1.
  void Set(std::size_t pIndex, std::string pItem) {
    std::function<void(std::string, bool)> ready;
    {
      const std::lock_guard<std::mutex> lock(FLock);
      FItems[pIndex] = std::move(pItem);
      // FNext is a valid index here, because Next leaves a callback waiting only while FNext is
      // below the size.
      if (!FWaiting || !FItems[FNext]) {
        return;
      }
      // Taking the callback under the lock means one Set alone delivers to it. A moved-from
      // std::function has no specified value, hence the explicit reset.
      ready = std::move(FWaiting);
      FWaiting = nullptr;
    }
    // Outside the lock: Deliver locks FLock itself, and the callback may ask for the next piece at
    // once, which locks it again.
    Deliver(ready);
  }

  // Calls pReady right away if the next item is there, otherwise keeps it for Set. There is room
  // for one waiting callback, so ask again only after the previous one has run, and not after a
  // piece marked last.
  void Next(std::function<void(std::string pPiece, bool pLast)> pReady) override {
    {
      const std::lock_guard<std::mutex> lock(FLock);
      // With no items at all this is false, and Deliver sends "[]" (nothing for lines) as the last
      // piece.
      if (FNext < FItems.size() && !FItems[FNext]) {
        FWaiting = std::move(pReady);
        return;
      }
    }
    Deliver(pReady);
  }

 private:
  void Deliver(const std::function<void(std::string, bool)>& pReady) {
    std::string piece;
    bool last = false;
    {
      const std::lock_guard<std::mutex> lock(FLock);
      // FNext is 0 only for the first piece: Deliver runs when item FNext is there, and so moves
      // past it, or when there are no items.
      if (!FLines && FNext == 0) {
        piece += '[';
      }
      // Takes the whole run of finished items, including any that arrived since the caller gave up
      // the lock; a bigger piece is the only effect.
      while (FNext < FItems.size() && FItems[FNext]) {
        if (!FLines && FNext > 0) {
          piece += ',';
        }
        piece += *FItems[FNext];
        // Swapping frees the buffer, which clear() would keep. The slot still counts as filled.
        std::string().swap(*FItems[FNext]);  // written: its text no longer held
        if (FLines) {
          piece += '\n';
        }
        ++FNext;
      }
      last = FNext == FItems.size();
      if (last && !FLines) {
        piece += "]\n";
      }
    }
    pReady(std::move(piece), last);
  }

  std::mutex FLock;
  std::vector<std::optional<std::string>> FItems;
  // The first item not yet written; every item before it has been delivered.
  std::size_t FNext = 0;
  bool FLines;
  // Set only while item FNext is missing.
  std::function<void(std::string, bool)> FWaiting;
};

}  // namespace

TServeReply ServeFailure(unsigned pStatus, std::string_view pKind, std::string_view pMessage) {
  // Route is not set here: callers add it, as the refuse and done helpers do. BatchFailureJSON
  // relies on the body being a plain object.
  TServeReply reply;
  reply.Status = pStatus;
  reply.Body =
      "{\"error\":{\"kind\":" + JSONString(pKind) + ",\"message\":" + JSONString(pMessage) + "}}";
  return reply;
}

std::string ServeRecordJSON(const IOrbistoResponse& pRecord,
                            const std::vector<TOrbistoField>& pFields,
                            const TOrbistoKeyMask& pMask) {
  // No chosen fields means the whole record.
  if (pFields.empty()) {
    std::string json = pRecord.ToJSON();
    pMask.ApplyToRecord(json);
    return json;
  }
  std::string json = "{";
  for (const TOrbistoField field : pFields) {
    // More than the opening brace is there, so this is not the first field.
    if (json.size() > 1) {
      json += ',';
    }
    const TOrbistoFieldInfo& info = OrbistoFieldInfo(field);
    json += JSONString(info.Key);
    json += ':';
    const std::string text = FieldText(pRecord, field, pMask);
    // A Number field goes in unquoted, so its text from FieldText becomes the JSON value itself.
    json += info.Kind == TOrbistoFieldKind::Number ? text : JSONString(text);
  }
  json += '}';
  return json;
}

// ---- addresses and blocks ----

namespace {

// On success an IPv4 address fills the first 4 bytes and the other 12 are zero; IPv6 fills all 16.
// On failure pBytes may have been overwritten, so callers must not use it.
bool ParseAddress(std::string_view pText, bool& pIPv6, std::array<unsigned char, 16>& pBytes) {
  char text[64];
  // inet_pton wants a terminated string, which a string_view does not promise, hence the copy.
  // Texts of 64 characters or more are refused, leaving room for the terminator.
  if (pText.empty() || pText.size() >= sizeof text) {
    return false;
  }
  std::memcpy(text, pText.data(), pText.size());
  text[pText.size()] = '\0';
  pBytes = {};
  if (::inet_pton(AF_INET, text, pBytes.data()) == 1) {
    pIPv6 = false;
    return true;
  }
  if (::inet_pton(AF_INET6, text, pBytes.data()) != 1) {
    return false;
  }
  // An IPv4-mapped address is its IPv4 address.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(pBytes.data(), kMapped, sizeof kMapped) == 0) {
    // Bytes 12 to 15 hold the IPv4 part. Moved to the front, they compare equal to the same
    // address written plainly, and an IPv4 block can hold them.
    std::memmove(pBytes.data(), pBytes.data() + 12, 4);
    std::fill(pBytes.begin() + 4, pBytes.end(), 0);
    pIPv6 = false;
    return true;
  }
  pIPv6 = true;
  return true;
}

// An address out of a forwarded entry: "1.2.3.4", "1.2.3.4:80", "[2001:db8::1]:443",
// "\"[2001:db8::1]\"".
std::string_view EntryAddress(std::string_view pEntry) {
  pEntry = TrimBlanks(pEntry);
  if (pEntry.size() >= 2 && pEntry.front() == '"' && pEntry.back() == '"') {
    pEntry = pEntry.substr(1, pEntry.size() - 2);
  }
  if (!pEntry.empty() && pEntry.front() == '[') {
    // Takes what is between the brackets and ignores a port behind them. Without a closing bracket
    // the result is empty, which Canonical reads as no address.
    const std::size_t close = pEntry.find(']');
    return close == std::string_view::npos ? std::string_view() : pEntry.substr(1, close - 1);
  }
  // Exactly one colon can only be a port after an IPv4 address or a name; a bare IPv6 address has
  // at least two and is returned whole.
  if (std::count(pEntry.begin(), pEntry.end(), ':') == 1) {
    return pEntry.substr(0, pEntry.find(':'));
  }
  return pEntry;
}

// Gives each address one spelling by parsing it and printing it back, with an IPv4-mapped one
// printed as IPv4. The result is empty for anything that is not an address.
std::string Canonical(std::string_view pAddress) {
  bool ipv6 = false;
  std::array<unsigned char, 16> bytes{};
  if (!ParseAddress(pAddress, ipv6, bytes)) {
    return {};
  }
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
  return text;
}

}  // namespace

TServeNetwork TServeNetwork::Parse(std::string_view pText) {
  TServeNetwork network;
  const std::size_t slash = pText.find('/');
  if (!ParseAddress(pText.substr(0, slash), network.IPv6, network.Bytes)) {
    throw std::invalid_argument("\"" + TerminalSafe(pText) + "\" is not an address block");
  }
  const unsigned most = network.IPv6 ? 128 : 32;
  // Without a slash the block is that single address.
  network.Prefix = most;
  if (slash != std::string_view::npos) {
    const std::string_view length = pText.substr(slash + 1);
    const auto [end, error] =
        std::from_chars(length.data(), length.data() + length.size(), network.Prefix);
    // The whole text after the slash must be the number: "24x" stops early and is refused, as are
    // an empty length and one beyond the family's 32 or 128 bits.
    if (error != std::errc() || end != length.data() + length.size() || length.empty() ||
        network.Prefix > most) {
      throw std::invalid_argument("\"" + TerminalSafe(pText) + "\" is not an address block");
    }
  }
  // Bits beyond the prefix are kept in Bytes; Holds masks both sides, so they make no difference.
  return network;
}

bool TServeNetwork::Holds(std::string_view pAddress) const noexcept {
  bool ipv6 = false;
  std::array<unsigned char, 16> bytes{};
  // A text that is no address, or one of the other family, is in no block.
  if (!ParseAddress(pAddress, ipv6, bytes) || ipv6 != IPv6) {
    return false;
  }
  // Compares the whole bytes first and then the bits left over: /20 means 2 bytes and 4 bits.
  const unsigned whole = Prefix / 8;
  if (std::memcmp(bytes.data(), Bytes.data(), whole) != 0) {
    return false;
  }
  const unsigned rest = Prefix % 8;
  // Must return before the masked compare: for /128, whole is 16 and would index past the array.
  if (rest == 0) {
    return true;
  }
  // For 4 bits, 0xff00 >> 4 is 0x0ff0, and the cast keeps 0xf0, the upper half of the byte.
  const auto mask = static_cast<unsigned char>(0xff00u >> rest);
  return (bytes[whole] & mask) == (Bytes[whole] & mask);
}

std::string ClientAddress(std::string_view pPeer, std::string_view pForwarded,
                          std::string_view pForwardedFor,
                          const std::vector<TServeNetwork>& pTrusted) {
  // Finds the client by walking back through the proxies. Any peer can send forwarding headers, so
  // they count only if the peer is in pTrusted; otherwise the peer itself is the client. Empty
  // when the peer is no address.
  std::string peer = Canonical(pPeer);
  const auto trusted = [&pTrusted](std::string_view pAddress) {
    return std::any_of(pTrusted.begin(), pTrusted.end(), [pAddress](const TServeNetwork& pNetwork) {
      return pNetwork.Holds(pAddress);
    });
  };
  if (peer.empty() || !trusted(peer)) {
    return peer;
  }
  // The hops, nearest last.
  std::vector<std::string_view> hops;
  // Forwarded wins: pForwardedFor is read only when it is blank.
  if (!TrimBlanks(pForwarded).empty()) {
    std::string_view rest = pForwarded;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view element = rest.substr(0, comma);
      std::string_view found;
      std::string_view pairs = element;
      while (!pairs.empty()) {
        const std::size_t semi = pairs.find(';');
        const std::string_view pair = TrimBlanks(pairs.substr(0, semi));
        if (pair.size() > 4 && (pair.substr(0, 4) == "for=" || pair.substr(0, 4) == "For=" ||
                                pair.substr(0, 4) == "FOR=")) {
          found = pair.substr(4);
        }
        pairs = semi == std::string_view::npos ? std::string_view() : pairs.substr(semi + 1);
      }
      // An element without "for=" still adds an empty hop. The walk stops there, where skipping it
      // would step on to entries that no known proxy vouches for.
      hops.push_back(found);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  } else {
    std::string_view rest = pForwardedFor;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      hops.push_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  std::string client = peer;
  // From the nearest hop outwards, passing trusted proxies until the first address that is not
  // one. For "A, B, C" with C trusted and B not, the result is B, and A is never looked at. If an
  // entry is unreadable, the last good address stands.
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    const std::string address = Canonical(EntryAddress(*hop));
    if (address.empty()) {
      break;  // an entry no proxy of ours wrote: trust nothing further left
    }
    client = address;
    if (!trusted(address)) {
      break;
    }
  }
  return client;
}

bool SameSecret(std::string_view pGiven, std::string_view pSecret) noexcept {
  // An empty secret matches nothing, and returning here also keeps the modulo below from dividing
  // by zero.
  if (pSecret.empty()) {
    return false;
  }
  // Every byte given is compared, against the secret repeated; the sizes count too.
  unsigned char differs = pGiven.size() == pSecret.size() ? 0 : 1;
  for (std::size_t i = 0; i < pGiven.size(); ++i) {
    // Differences are collected rather than returned at once, so the time taken does not tell how
    // many leading bytes were right. The modulo keeps a longer given text inside the secret.
    differs |= static_cast<unsigned char>(pGiven[i] ^ pSecret[i % pSecret.size()]);
  }
  return differs == 0;
}

// Without a burst, one second's worth of requests is used, but at least 1, because Admit takes a
// whole token. The rate must be above zero, since Admit divides by it; the router builds a limiter
// only then.
TServeRateLimit::TServeRateLimit(double pRate, double pBurst)
    : FRate(pRate), FBurst(pBurst > 0 ? pBurst : std::max(1.0, pRate)) {}

bool TServeRateLimit::Admit(const std::string& pClient, std::chrono::steady_clock::time_point pNow,
                            std::chrono::milliseconds& pWait) {
  // The hash fixes a client's shard, so its bucket is always found under the same lock, and
  // clients of other shards do not wait for it.
  TShard& shard = FShards[std::hash<std::string>()(pClient) % FShards.size()];
  const std::lock_guard<std::mutex> lock(shard.Lock);
  if (shard.Buckets.size() > 65536) {
    // The clients gone quiet long enough to be full again cost nothing to forget.
    std::erase_if(shard.Buckets, [this, pNow](const auto& pEntry) {
      // Counts as if the bucket had been left empty: with rate 2 and burst 10, it goes after 5
      // idle seconds. A forgotten client comes back with a full bucket, the same as it would have
      // had.
      return std::chrono::duration<double>(pNow - pEntry.second.Filled).count() * FRate >= FBurst;
    });
  }
  // A new client starts with the full burst; for a known one the existing bucket is kept.
  auto [entry, added] = shard.Buckets.try_emplace(pClient, TBucket{FBurst, pNow});
  TBucket& bucket = entry->second;
  if (!added) {
    const double elapsed = std::chrono::duration<double>(pNow - bucket.Filled).count();
    // With rate 2, a bucket left at 0.5 holds 1.5 after half a second, which admits one request
    // and leaves 0.5. The cap stops a long silence from saving up more than the burst.
    bucket.Tokens = std::min(FBurst, bucket.Tokens + elapsed * FRate);
    bucket.Filled = pNow;
  }
  if (bucket.Tokens >= 1) {
    bucket.Tokens -= 1;
    return true;
  }
  // The time until the missing part of a token has flowed in: at 0.5 tokens and rate 2, 250 ms
  // plus 1. The extra millisecond makes up for the cut-off fraction. A refusal takes no tokens.
  pWait = std::chrono::milliseconds(static_cast<long long>((1 - bucket.Tokens) / FRate * 1000) + 1);
  return false;
}

// ---- the routes ----

TServeRouter::TServeRouter(TServeLookup& pLookup, TServeMetrics& pMetrics,
                           const TServeOptions& pOptions)
    : FLookup(pLookup), FMetrics(pMetrics), FOptions(pOptions) {
  // The service's own bearer token is masked along with the configured keys, so it does not show
  // up in a record or an error message either.
  std::vector<std::string> keys = OrbistoConfiguredKeys();
  if (!pOptions.Token.empty()) {
    keys.push_back(pOptions.Token);
  }
  FMask = TOrbistoKeyMask(keys);
  if (pOptions.Limits.ClientRate > 0) {
    FRateLimit =
        std::make_unique<TServeRateLimit>(pOptions.Limits.ClientRate, pOptions.Limits.ClientBurst);
  }
}

TServeRoute TServeRouter::RouteOf(std::string_view pTarget) noexcept {
  // Works on the undecoded path. The fixed names go first, since "/json" would otherwise be a
  // lookup of "json".
  const std::string_view path = pTarget.substr(0, pTarget.find('?'));
  if (path == "/" || path == "/json") {
    return TServeRoute::Self;
  }
  if (path == "/healthz") {
    return TServeRoute::Health;
  }
  if (path == "/metrics") {
    return TServeRoute::Metrics;
  }
  if (path == "/batch") {
    return TServeRoute::Batch;
  }
  if (path.size() < 2 || path.front() != '/') {
    return TServeRoute::Other;
  }
  const std::size_t slash = path.find('/', 1);
  // "/x" and "/x/" are lookups and "/x/y" is a field; a further slash, as in "/x/y/z", is Other.
  if (slash == std::string_view::npos || slash + 1 == path.size()) {
    return TServeRoute::Lookup;
  }
  return path.find('/', slash + 1) == std::string_view::npos ? TServeRoute::Field
                                                             : TServeRoute::Other;
}

// Returns the refusal, or nothing when the request may go on to Handle. The checks run in the
// order route, method, token, rate, so a request refused earlier takes nothing from the client's
// bucket.
std::optional<TServeReply> TServeRouter::Screen(const TServeRequest& pRequest) {
  const TServeRoute route = RouteOf(pRequest.Target);
  const auto refuse = [route](TServeReply pReply) {
    pReply.Route = route;
    return std::optional<TServeReply>(std::move(pReply));
  };
  if (route == TServeRoute::Other) {
    return refuse(ServeFailure(404, "no_route",
                               "no such route; the routes are /{address}, /{address}/{field}, "
                               "/, /json, /batch, /healthz and /metrics"));
  }
  const bool post = route == TServeRoute::Batch;
  const bool allowed =
      post ? pRequest.Method == "POST" : pRequest.Method == "GET" || pRequest.Method == "HEAD";
  if (!allowed) {
    TServeReply reply =
        ServeFailure(405, "method_not_allowed", post ? "use POST" : "use GET or HEAD");
    reply.Headers.emplace_back("Allow", post ? "POST" : "GET, HEAD");
    return refuse(std::move(reply));
  }
  // A load balancer's health check carries no token; the answer tells nothing but readiness.
  if (!FOptions.Token.empty() && route != TServeRoute::Health) {
    const std::string_view given = pRequest.Authorization;
    constexpr std::string_view kScheme = "Bearer ";
    // The size is tested first because std::equal reads as many characters as the scheme has. The
    // scheme name is matched in any case, as HTTP has it; the token itself is compared exactly.
    const bool bearer =
        given.size() > kScheme.size() &&
        std::equal(kScheme.begin(), kScheme.end(), given.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    if (!bearer || !SameSecret(TrimBlanks(given.substr(kScheme.size())), FOptions.Token)) {
      TServeReply reply = ServeFailure(401, "unauthorized",
                                       "a valid bearer token is required (Authorization: "
                                       "Bearer <token>)");
      reply.Headers.emplace_back("WWW-Authenticate", "Bearer realm=\"orbisto\"");
      return refuse(std::move(reply));
    }
  }
  // Health checks and metrics scrapes are not limited, so they still get answers when their
  // address is over its rate.
  if (FRateLimit && route != TServeRoute::Health && route != TServeRoute::Metrics) {
    std::chrono::milliseconds wait{0};
    if (!FRateLimit->Admit(pRequest.Client, std::chrono::steady_clock::now(), wait)) {
      TServeReply reply = ServeFailure(429, "rate_limited", "too many requests from this client");
      // Rounded up to whole seconds, so that the client does not come back early: 251 ms gives 1
      // and 1001 ms gives 2.
      reply.Headers.emplace_back(
          "Retry-After", std::to_string(std::max<long long>(1, (wait.count() + 999) / 1000)));
      return refuse(std::move(reply));
    }
  }
  return std::nullopt;
}

void TServeRouter::Handle(TServeRequest&& pRequest, std::function<void(TServeReply&&)> pDone) {
  const TTarget target = SplitTarget(pRequest.Target);
  const TServeRoute route = RouteOf(pRequest.Target);
  // Must stay ahead of the switch, whose cases index Segments; a failed split may have left too
  // few.
  if (!target.Valid) {
    TServeReply reply = ServeFailure(400, "bad_request", "the path is not well encoded");
    reply.Route = route;
    pDone(std::move(reply));
    return;
  }
  switch (route) {
    case TServeRoute::Health:
      pDone(Health());
      return;
    case TServeRoute::Metrics:
      pDone(Metrics());
      return;
    case TServeRoute::Batch:
      Batch(std::move(pRequest), target.Query, pDone);
      return;
    case TServeRoute::Self:
      // The bare routes look up the caller's own address, as the request names it.
      LookUpOne(pRequest.Client, target.Query, route, {}, std::move(pDone));
      return;
    case TServeRoute::Lookup:
      LookUpOne(target.Segments.front(), target.Query, route, {}, std::move(pDone));
      return;
    case TServeRoute::Field:
      // RouteOf says Field only for a path with one inner slash and text behind it, which
      // SplitTarget cuts into exactly two segments.
      LookUpOne(target.Segments.front(), target.Query, route, target.Segments[1], std::move(pDone));
      return;
    case TServeRoute::Other:
      break;
  }
  pDone(ServeFailure(404, "no_route", "no such route"));
}

namespace {

// ?lang= and ?fields=, or the reply that refuses them.
std::optional<TServeReply> ReadQuery(const std::string& pQuery, std::string& pLanguage,
                                     std::vector<TOrbistoField>& pFields) {
  std::string language;
  std::string fields;
  bool badLanguage = false;
  bool badFields = false;
  // The return value is not needed: an absent parameter and an empty one both leave the default,
  // no language or the whole record.
  QueryValue(pQuery, "lang", language, badLanguage);
  QueryValue(pQuery, "fields", fields, badFields);
  if (badLanguage || badFields) {
    return ServeFailure(400, "bad_request", "the query is not well encoded");
  }
  if (!language.empty()) {
    if (!LanguageTag(language)) {
      return ServeFailure(400, "bad_request",
                          "lang: \"" + TerminalSafe(language) + "\" is not a language tag");
    }
    pLanguage = language;
  }
  if (!fields.empty()) {
    try {
      // ParseFieldList reports a bad list by throwing; it must be caught here to become a 400
      // instead of leaving the handler.
      pFields = ParseFieldList(fields);
    } catch (const std::invalid_argument& error) {
      return ServeFailure(400, "unknown_field", error.what());
    }
  }
  return std::nullopt;
}

}  // namespace

void TServeRouter::LookUpOne(const std::string& pText, const std::string& pQuery,
                             TServeRoute pRoute, const std::string& pField,
                             std::function<void(TServeReply&&)> pDone) {
  // Holds pDone by reference and so serves only the refusals given before this method returns. The
  // lookup's callback may run later and takes pDone over by move.
  const auto done = [&pDone, pRoute](TServeReply&& pReply) {
    pReply.Route = pRoute;
    pDone(std::move(pReply));
  };
  std::string language;
  std::vector<TOrbistoField> fields;
  if (std::optional<TServeReply> refused = ReadQuery(pQuery, language, fields)) {
    done(std::move(*refused));
    return;
  }
  const TOrbistoFieldInfo* field = nullptr;
  if (pRoute == TServeRoute::Field) {
    // Resolved before the lookup, so an unknown name costs no query.
    field = FindOrbistoField(pField);
    if (field == nullptr) {
      done(ServeFailure(404, "unknown_field", "\"" + TerminalSafe(pField) + "\" is no field"));
      return;
    }
  }
  std::string address;
  if (std::optional<TServeReply> refused = Refusal(pText, address)) {
    done(std::move(*refused));
    return;
  }
  // The record's "ip" is the caller's text, as everywhere else.
  FLookup.LookUp(pText, language,
                 [this, pRoute, field, fields = std::move(fields),
                  pDone = std::move(pDone)](TOrbistoBatchResult&& pResult) {
                   // The callback uses this object's metrics and mask, so the router must outlive
                   // its pending lookups. The count goes to the block of the thread the callback
                   // runs on.
                   FMetrics.CountLookup(pResult);
                   TServeReply reply;
                   if (!pResult.Record) {
                     reply = LookupFailure(pResult, FMask);
                   } else if (field != nullptr) {
                     reply.ContentType = "text/plain; charset=utf-8";
                     reply.Body = FieldText(*pResult.Record, field->Field, FMask) + "\n";
                   } else {
                     reply.Body = ServeRecordJSON(*pResult.Record, fields, FMask);
                   }
                   reply.Route = pRoute;
                   pDone(std::move(reply));
                 });
}

void TServeRouter::Batch(TServeRequest&& pRequest, const std::string& pQuery,
                         const std::function<void(TServeReply&&)>& pDone) {
  std::string language;
  std::vector<TOrbistoField> fields;
  TServeReply failure;
  std::optional<std::vector<std::string>> addresses;
  if (std::optional<TServeReply> refused = ReadQuery(pQuery, language, fields)) {
    failure = std::move(*refused);
  } else {
    addresses = BatchAddresses(pRequest.Body, FOptions.Limits.BatchAddresses, failure);
  }
  // Empty after a bad query as well as after a bad body; in both cases failure holds the reply.
  if (!addresses) {
    failure.Route = TServeRoute::Batch;
    pDone(std::move(failure));
    return;
  }
  // The addresses are copies, so the body's memory can go before the lookups start.
  pRequest.Body.clear();
  pRequest.Body.shrink_to_fit();
  const bool lines = pRequest.Accept.find("application/x-ndjson") != std::string::npos;
  // Shared, because every pending lookup holds a copy of item; each copies a pointer instead of
  // the list.
  auto chosen = std::make_shared<const std::vector<TOrbistoField>>(std::move(fields));
  const auto item = [this, chosen](const std::string& pAddress, TOrbistoBatchResult&& pResult) {
    FMetrics.CountLookup(pResult);
    return pResult.Record ? ServeRecordJSON(*pResult.Record, *chosen, FMask)
                          : BatchFailureJSON(pAddress, LookupFailure(pResult, FMask));
  };
  TServeReply reply;
  reply.Route = TServeRoute::Batch;
  if (lines) {
    reply.ContentType = "application/x-ndjson";
  }
  // Offline lookups are answered here, on the calling thread. Other batches, and any that ask for
  // lines, take the stream below.
  if (FLookup.Offline() && !lines) {
    // Microseconds an address: the whole answer at once.
    reply.Body.reserve(addresses->size() * 400 + 4);
    reply.Body += '[';
    for (const std::string& text : *addresses) {
      if (reply.Body.size() > 1) {
        reply.Body += ',';
      }
      std::string address;
      // A refused address gets an error object in its own place, so the answers match the request
      // item by item.
      if (std::optional<TServeReply> refused = Refusal(text, address)) {
        reply.Body += BatchFailureJSON(text, *refused);
        continue;
      }
      reply.Body += item(text, FLookup.LookUpNow(text, language));
    }
    reply.Body += "]\n";
    pDone(std::move(reply));
    return;
  }
  // Held by the reply and by every lookup callback, so late answers still have somewhere to go
  // after this method has returned.
  auto stream = std::make_shared<TBatchStream>(addresses->size(), lines);
  reply.Stream = stream;
  pDone(std::move(reply));
  // The answers fill the stream after its header has gone: ndjson lines flow at once.
  for (std::size_t i = 0; i < addresses->size(); ++i) {
    const std::string& text = (*addresses)[i];
    std::string address;
    if (std::optional<TServeReply> refused = Refusal(text, address)) {
      stream->Set(i, BatchFailureJSON(text, *refused));
      continue;
    }
    // text is captured by copy, because the address list is gone once Batch returns, while the
    // callback may still be pending. The index puts the answer in its place whatever order the
    // lookups finish in.
    FLookup.LookUp(text, language, [stream, i, text, item](TOrbistoBatchResult&& pResult) {
      stream->Set(i, item(text, std::move(pResult)));
    });
  }
}

TServeReply TServeRouter::Health() {
  const TServeLookup::THealth health = FLookup.Health();
  TServeReply reply;
  reply.Route = TServeRoute::Health;
  // Shutting down comes first: a draining service answers 503 even when its data is usable.
  if (FDraining) {
    reply = ServeFailure(503, "shutting_down", "the service is shutting down");
  } else if (!health.Ready) {
    reply = ServeFailure(503, "no_database", health.Problem);
  } else {
    reply.Body = "{\"status\":\"ready\"";
    if (!health.BuildDate.empty()) {
      reply.Body += ",\"database_build_date\":" + JSONString(health.BuildDate);
    }
    reply.Body += "}";
  }
  // Set again because ServeFailure's reply replaced the whole object, including the route given
  // above.
  reply.Route = TServeRoute::Health;
  return reply;
}

TServeReply TServeRouter::Metrics() {
  // Read once, so the build date, reload count and readiness in one scrape come from the same
  // state.
  const TServeLookup::THealth health = FLookup.Health();
  TServeReply reply;
  reply.Route = TServeRoute::Metrics;
  reply.ContentType = "text/plain; version=0.0.4; charset=utf-8";
  reply.Body = FMetrics.Text(health.BuildDate, health.Reloads, health.Ready);
  return reply;
}

}  // namespace orbisto::cli
